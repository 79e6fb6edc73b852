#include "tls_block.h"

#include <asm/prctl.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "check.h"
#include "libc_descriptor.h"
#include "raw_io.h"
#include "sanitizer_stacks.h"
#include "settings.h"
#include "stack_pool.h"
#include "stats.h"
#include "thread.h"
#include "thread_atexit.h"

#ifndef HWCAP2_FSGSBASE
#define HWCAP2_FSGSBASE (1 << 1)
#endif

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

void set_thread_pointer_by_system_call(void* tp) {
  int saved = errno;
  syscall(SYS_arch_prctl, ARCH_SET_FS, tp);
  errno = saved;
}

void start_tls_blocks(Thread* initial) {
  initial_tp = static_cast<char*>(thread_pointer());
  initial->tls = initial_tp;
  fs_base_instructions = getauxval(AT_HWCAP2) & HWCAP2_FSGSBASE;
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

// A block for `t`, its descriptor clear, filled in; false when memory for it
// (its mapping or its dynamic TLS vector) cannot be had.
bool make_block(Thread* t) {
  char* tp = pooled;
  bool made;
  if (tp) {
    // A pooled block keeps its (cleared) dynamic TLS vector.
    pooled = *reinterpret_cast<char**>(tp);
    void* vector = block_vector(tp);
    clear_descriptor(tp);
    made = reinit_block(tp, vector, initial_tp);  // on failure it still holds its vector
  } else {
    tp = fresh_block();
    if (!tp) return false;
    made = init_block(tp, initial_tp);
  }
  if (!made) {
    *reinterpret_cast<char**>(tp) = pooled;
    pooled = tp;
    return false;
  }
  t->tls = tp;
  return true;
}

}  // namespace

bool give_tls_block_at_creation(Thread* t) {
  return !own_tls_blocks || !mappings_may_be_refused() || make_block(t);
}

void give_tls_block_before_limit(Thread* t) {
  if (own_tls_blocks && !t->tls) make_block(t);
}

void give_tls_block(Thread* t) {
  if (t->tls) return;  // made at creation
  if (!make_block(t))
    fatal("cannot make a thread-local storage block for a thread that is due to run (out of "
          "memory, or of memory mappings: see vm.max_map_count)");
}

void take_back_tls_block(Thread* t) {
  char* tp = static_cast<char*>(t->tls);
  t->tls = nullptr;
  if (!tp || tp == initial_tp) return;
  retire_block(tp);
  void* vector = block_vector(tp);
  sanitizer_forget_pointers_in(tp - tls_in_use, tls_in_use + layout.descriptor_size);
  reinterpret_cast<void**>(tp)[1] = vector;  // the vector stays with the block
  *reinterpret_cast<char**>(tp) = pooled;
  pooled = tp;
}

}  // namespace loomkit
