#include "core/tls_block.h"

#include <link.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/check.h"
#include "base/private_memory.h"
#include "base/raw_io.h"
#include "base/settings.h"
#include "base/stats.h"
#include "core/libc_descriptor.h"
#include "core/sanitizer_stacks.h"
#include "core/stack_pool.h"
#include "core/thread.h"
#include "core/thread_atexit.h"

namespace loomkit {

bool own_tls_blocks = false;
bool fs_base_instructions = false;

namespace {

TlsLayout layout;
char* initial_tp = nullptr;

// Each block is block_bytes of memory, its thread pointer tp_offset into it.
// The descriptor ends at the end of the block's last page, so a thread that
// uses little TLS touches one page of it: the descriptor and, just below, the
// TLS of the modules loaded at start. The room for modules dlopen'd later
// lies further down, untouched until used.
std::size_t block_bytes = 0;
std::size_t tp_offset = 0;
// How far below the thread pointer the TLS of the modules loaded at start
// reaches: the part of a block a thread surely wrote.
std::size_t tls_in_use = 0;

// Blocks are carved from mappings of a growing number of them: 64 in the
// first, twice as many in each next one, up to 4096. A process with few
// threads maps little; one with millions costs the kernel about a thousand
// memory mappings for them (vm.max_map_count; the stack pool leaves 2048 of
// them to everything else). Huge pages are declined: a thread touches one
// page of its block.
constexpr std::size_t first_batch = 64, largest_batch = 4096;
std::size_t next_batch = first_batch;
char* carve_next = nullptr;
std::size_t carve_left = 0;

// Blocks of ended threads, linked through their first word (the descriptor
// is cleared when a block is taken again).
char* pooled = nullptr;
std::size_t pooled_count = 0;

// A thread's first run happens as threads are switched, where the program's
// malloc must not be called (its lock may be held by a thread that is
// switched off): there a block comes from the pool, or is a fresh mapping
// given a vector made ahead. Creation promises one of these to each thread
// it leaves without a block, and makes a vector ahead when the pool and the
// vectors already made would not cover every promise:
//   pooled_count + spare_vectors.count >= promised.
// A vector made ahead costs some 300 bytes of the heap, a pooled block
// nothing; a block is mapped only for a thread that runs.
PointerStack spare_vectors;
std::size_t promised = 0;

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

char* fresh_block() {
  if (carve_left == 0) {
    int saved = errno;
    std::size_t bytes = block_bytes * next_batch;
    void* batch = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (batch != MAP_FAILED) madvise(batch, bytes, MADV_NOHUGEPAGE);
    errno = saved;
    if (batch == MAP_FAILED) return nullptr;
    // Registered once for all its blocks, in use or pooled: registering
    // each block as it is taken costs LeakSanitizer a search per release.
    sanitizer_region_in_use(batch, bytes);
    carve_next = static_cast<char*>(batch);
    carve_left = next_batch;
    next_batch = std::min(next_batch * 2, largest_batch);
  }
  char* base = carve_next;
  carve_next += block_bytes;
  --carve_left;
  ++stats.tls_blocks_mapped;
  return base + tp_offset;
}

int note_module_tls(dl_phdr_info* info, std::size_t, void*) {
  auto data = static_cast<char*>(info->dlpi_tls_data);
  if (data && data < initial_tp && data >= initial_tp - layout.static_size)
    tls_in_use = std::max(tls_in_use, static_cast<std::size_t>(initial_tp - data));
  return 0;
}

void say_shared(const char* missing) {
  raw_print("loomkit: every thread shares one thread-local storage block: the C library lacks ");
  raw_print(missing);
  raw_print("\n");
}

}  // namespace

void start_tls_blocks(Thread* initial) {
  initial_tp = static_cast<char*>(thread_pointer());
  initial->tls = initial_tp;
  fs_base_instructions = thread_pointer_instructions();
  TlsSetting wanted = settings().tls;
  if (wanted == TlsSetting::shared || (wanted == TlsSetting::automatic && !fs_base_instructions))
    return;
  const char* missing = nullptr;
  if (!find_libc_thread_support(layout, missing) || !find_thread_exit_support(initial_tp, missing)) {
    say_shared(missing);
    return;
  }
  block_bytes = round_up(layout.static_size + layout.static_align, page_size());
  tp_offset = (block_bytes - layout.descriptor_size) & ~(layout.static_align - 1);
  dl_iterate_phdr(note_module_tls, nullptr);
  own_tls_blocks = true;
}

namespace {

void pool(char* tp) {
  *reinterpret_cast<char**>(tp) = pooled;
  pooled = tp;
  ++pooled_count;
}

// The pooled block taken, its descriptor clear, filled in; false when its
// vector had to grow and could not (the block stays pooled).
bool reuse_pooled(Thread* t) {
  char* tp = pooled;
  pooled = *reinterpret_cast<char**>(tp);
  --pooled_count;
  // A pooled block keeps its (cleared) dynamic TLS vector.
  void* vector = block_vector(tp);
  clear_descriptor(tp);
  if (!reinit_block(tp, vector, initial_tp)) {  // on failure it still holds its vector
    pool(tp);
    return false;
  }
  t->tls = tp;
  return true;
}

// A block for `t` now, where the program's malloc may be called: a pooled
// one no promise counts on, else a fresh one; false when memory for it (its
// mapping or its dynamic TLS vector) cannot be had.
bool make_block(Thread* t) {
  if (pooled && pooled_count + spare_vectors.count > promised) return reuse_pooled(t);
  char* tp = fresh_block();
  if (!tp) return false;
  if (!init_block(tp, initial_tp)) {
    pool(tp);
    return false;
  }
  t->tls = tp;
  return true;
}

// The block a promise stands for, at the thread's first run.
bool keep_promise(Thread* t) {
  t->tls_promised = false;
  --promised;
  if (pooled) return reuse_pooled(t);
  LOOMKIT_ASSERT(spare_vectors.count > 0);
  char* tp = fresh_block();
  if (!tp) return false;
  void* vector = spare_vectors.pop();
  if (!reinit_block(tp, vector, initial_tp)) {
    pool(tp);
    return false;
  }
  t->tls = tp;
  return true;
}

void forget_promise(Thread* t) {
  if (!t->tls_promised) return;
  t->tls_promised = false;
  --promised;
}

// The vector first: the program's malloc may let other creations run, and
// take the room on the list a check before it would have found.
bool make_spare_vector() {
  void* vector = new_block_vector(static_cast<const char*>(thread_pointer()));
  if (!vector) return false;
  if (!spare_vectors.make_room()) {
    free_block_vector(vector);
    return false;
  }
  spare_vectors.push(vector);
  return true;
}

}  // namespace

bool give_tls_block_at_creation(Thread* t) {
  if (!own_tls_blocks) return true;
  if (mappings_may_be_refused()) return make_block(t);
  if (pooled_count + spare_vectors.count <= promised && !make_spare_vector()) return false;
  ++promised;
  t->tls_promised = true;
  return true;
}

void give_tls_block_before_limit(Thread* t) {
  if (!own_tls_blocks || t->tls) return;
  forget_promise(t);
  if (!make_block(t)) {  // still promised: nothing of the pool was used
    ++promised;
    t->tls_promised = true;
  }
}

void give_tls_block(Thread* t) {
  if (t->tls) return;  // made at creation
  if (!keep_promise(t))
    fatal("cannot make a thread-local storage block for a thread that is due to run (out of "
          "memory, or of memory mappings: see vm.max_map_count)");
}

void take_back_tls_block(Thread* t) {
  forget_promise(t);  // it never ran
  char* tp = static_cast<char*>(t->tls);
  t->tls = nullptr;
  if (!tp || tp == initial_tp) return;
  retire_block(tp);
  void* vector = block_vector(tp);
  sanitizer_forget_pointers_in(tp - tls_in_use, tls_in_use + layout.descriptor_size);
  reinterpret_cast<void**>(tp)[1] = vector;  // the vector stays with the block
  pool(tp);
}

}  // namespace loomkit
