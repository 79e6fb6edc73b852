#include "core/libc_descriptor.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <netdb.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "arch/thread_pointer.h"
#include "base/private_memory.h"

namespace loomkit {

namespace {

// The start of the descriptor: the TCB header the x86-64 TLS ABI fixes
// (the compiler reads the canary at %fs:0x28; split-stack code its limit at
// %fs:0x70, left zero here: no limit).
struct Header {
  void* tcb;            // the block itself: %fs:0 is the thread pointer
  void* dtv;            // dynamic TLS vector
  void* self;           // the C library's descriptor of "this thread"
  int multiple_threads;
  int gscope_flag;
  std::uintptr_t sysinfo;
  std::uintptr_t stack_guard;
  std::uintptr_t pointer_guard;
  std::uintptr_t unused_vgetcpu_cache[2];
  unsigned feature_1;
};
static_assert(offsetof(Header, stack_guard) == 0x28);
static_assert(offsetof(Header, pointer_guard) == 0x30);
static_assert(offsetof(Header, feature_1) == 0x48);

// The rseq area's first two fields (linux/rseq.h).
struct RseqStart {
  std::uint32_t cpu_id_start;
  std::int32_t cpu_id;
};
constexpr std::int32_t rseq_unregistered = -2;  // what the C library writes when registration fails

// Where malloc keeps its per-thread state, from the thread pointer; 0: not
// found (find_malloc_state).
struct MallocState {
  std::ptrdiff_t cache_offset = 0;
  std::ptrdiff_t arena_offset = 0;
};

// One entry of a dynamic TLS vector (the C library's dtv_t): entry -1
// holds the vector's length in `value`, entries 1..length a module's
// block and, for a block the C library allocated, what to free.
struct DtvEntry {
  void* value;
  void* to_free;
};

struct {
  void* (*allocate_tls)(void* tcb) = nullptr;
  // (tcb, init_tls): the vector and every module's image, into a block
  // whose vector is cleared. The C library's own reuse of a thread's memory
  // calls it so; where it takes one argument the second is ignored.
  void* (*allocate_tls_init)(void* tcb, bool init_tls) = nullptr;
  void (*deallocate_tls)(void* tcb, bool free_tcb) = nullptr;
  void (*get_tls_static_info)(std::size_t* size, std::size_t* align) = nullptr;
  void (*ctype_init)() = nullptr;
  std::size_t tid_offset = 0;
  std::ptrdiff_t rseq_offset = -1;  // -1: no rseq area in the descriptor
  MallocState malloc_state;
  std::size_t descriptor_size = 0;
} constinit libc;  // no constructor: it is filled in at start, which may come first

template <class T>
bool resolve(T& out, const char* name, const char*& missing) {
  out = reinterpret_cast<T>(dlvsym(RTLD_DEFAULT, name, "GLIBC_PRIVATE"));
  if (!out) missing = name;
  return out != nullptr;
}

// libthread_db's description of a descriptor field: bits, count, offset.
const std::uint32_t* debugger_field(const char* name) {
  return static_cast<const std::uint32_t*>(dlvsym(RTLD_DEFAULT, name, "GLIBC_PRIVATE"));
}

// Reads memory that may not be mapped, without faulting.
bool read_memory(std::uintptr_t from, void* to, std::size_t size) {
  iovec local{to, size};
  iovec remote{reinterpret_cast<void*>(from), size};
  int saved = errno;
  bool ok = process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
  errno = saved;
  return ok;
}

// The C library's own TLS block, for the initial thread, and the span of its
// writable data.
struct CLibrary {
  char* block = nullptr;
  std::size_t size = 0;
  std::size_t image_size = 0;  // initialised bytes; the rest starts zero
  std::uintptr_t data_begin = 0, data_end = 0;
};

int find_c_library(dl_phdr_info* info, std::size_t, void* data) {
  auto c = static_cast<CLibrary*>(data);
  const void* errno_address = &errno;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    auto begin = static_cast<char*>(info->dlpi_tls_data);
    if (ph.p_type == PT_TLS && begin && errno_address >= begin && errno_address < begin + ph.p_memsz) {
      c->block = begin;
      c->size = ph.p_memsz;
      c->image_size = ph.p_filesz;
      for (int j = 0; j < info->dlpi_phnum; ++j) {
        const ElfW(Phdr)& load = info->dlpi_phdr[j];
        if (load.p_type == PT_LOAD && (load.p_flags & PF_W)) {
          c->data_begin = info->dlpi_addr + load.p_vaddr;
          c->data_end = c->data_begin + load.p_memsz;
        }
      }
      return 1;
    }
  }
  return 0;
}

// malloc's per-thread state: its cache, a pointer to a table of 16-bit
// counts (64 sizes) followed by the lists of free chunks (64 heads), and its
// arena, the heap it allocates from when the cache has nothing to give.
// Which words of the C library's TLS hold them is not published, so they
// are found in the initial thread's:
//  - the cache: free two small chunks, and the word whose table's first list
//    starts at the second is the cache;
//  - the arena: the initial thread's is the main arena, a variable of the C
//    library; of the words that start zero, it is the one that points into
//    the C library's own data, apart from those whose names are known.
// One match each or none: nothing found (another malloc is in use, or this
// one keeps no such state) is nothing to share.
MallocState find_malloc_state(const char* initial_tp) {
  CLibrary c;
  dl_iterate_phdr(find_c_library, &c);
  if (!c.block) return {};
  void* first = std::malloc(24);
  void* second = std::malloc(24);
  // Compared as a number: a freed pointer's value may not be used. The
  // barrier keeps the compiler from leaving out the allocations.
  const auto second_address = reinterpret_cast<std::uintptr_t>(second);
  asm volatile("" : : "r"(first), "r"(second) : "memory");
  std::free(first);
  std::free(second);
  const void* known[] = {&errno, __h_errno_location(), __ctype_b_loc(), __ctype_tolower_loc(),
                         __ctype_toupper_loc()};
  constexpr std::size_t sizes = 64;
  MallocState found;
  int caches = 0, arenas = 0;
  for (std::size_t off = 0; off + sizeof(void*) <= c.size; off += sizeof(void*)) {
    char* at = c.block + off;
    bool is_known = false;
    for (const void* k : known) is_known |= k >= at && k < at + sizeof(void*);
    if (is_known) continue;
    std::uintptr_t word;
    std::memcpy(&word, at, sizeof word);
    if (word == 0 || word % alignof(void*)) continue;
    std::uintptr_t head = 0;
    std::uint16_t count = 0;
    if (word % alignof(std::max_align_t) == 0 &&
        read_memory(word + sizes * sizeof(std::uint16_t), &head, sizeof head) && head == second_address &&
        read_memory(word, &count, sizeof count) && count >= 2) {
      found.cache_offset = at - initial_tp;
      ++caches;
    } else if (off >= c.image_size && word >= c.data_begin && word < c.data_end) {
      found.arena_offset = at - initial_tp;
      ++arenas;
    }
  }
  if (caches != 1) found.cache_offset = 0;
  if (arenas != 1) found.arena_offset = 0;
  return found;
}

}  // namespace

bool find_libc_thread_support(TlsLayout& layout, const char*& missing) {
  if (!resolve(libc.allocate_tls, "_dl_allocate_tls", missing) ||
      !resolve(libc.deallocate_tls, "_dl_deallocate_tls", missing) ||
      !resolve(libc.allocate_tls_init, "_dl_allocate_tls_init", missing) ||
      !resolve(libc.get_tls_static_info, "_dl_get_tls_static_info", missing) ||
      !resolve(libc.ctype_init, "__ctype_init", missing))
    return false;
  const std::uint32_t* size = debugger_field("_thread_db_sizeof_pthread");
  const std::uint32_t* tid = debugger_field("_thread_db_pthread_tid");
  if (!size || !tid) {
    missing = size ? "_thread_db_pthread_tid" : "_thread_db_sizeof_pthread";
    return false;
  }
  libc.descriptor_size = size[0];
  libc.tid_offset = tid[2];
  if (libc.descriptor_size < sizeof(Header) || tid[0] != 32 ||
      libc.tid_offset + sizeof(int) > libc.descriptor_size) {
    missing = "a thread descriptor laid out as expected";
    return false;
  }
  // Since glibc 2.35 the rseq area is part of the descriptor.
  libc.rseq_offset = -1;
  auto rseq_offset = static_cast<const std::ptrdiff_t*>(dlvsym(RTLD_DEFAULT, "__rseq_offset", "GLIBC_2.35"));
  auto rseq_size = static_cast<const unsigned*>(dlvsym(RTLD_DEFAULT, "__rseq_size", "GLIBC_2.35"));
  if (rseq_offset && rseq_size && *rseq_offset >= static_cast<std::ptrdiff_t>(sizeof(Header)) &&
      static_cast<std::size_t>(*rseq_offset) + sizeof(RseqStart) <= libc.descriptor_size)
    libc.rseq_offset = *rseq_offset;
  libc.get_tls_static_info(&layout.static_size, &layout.static_align);
  layout.descriptor_size = libc.descriptor_size;
  if (layout.static_size < layout.descriptor_size || layout.static_align == 0) {
    missing = "a static TLS size the thread descriptor fits in";
    return false;
  }
  libc.malloc_state = find_malloc_state(static_cast<const char*>(thread_pointer()));
  return true;
}

namespace {

// The descriptor fields a new thread takes from the initial thread.
void fill_descriptor(char* tp, const char* initial_tp) {
  auto h = reinterpret_cast<Header*>(tp);
  auto initial = reinterpret_cast<const Header*>(initial_tp);
  h->tcb = tp;
  h->self = initial->self;
  h->multiple_threads = initial->multiple_threads;
  h->sysinfo = initial->sysinfo;
  h->stack_guard = initial->stack_guard;
  h->pointer_guard = initial->pointer_guard;
  h->feature_1 = initial->feature_1;
  std::memcpy(tp + libc.tid_offset, initial_tp + libc.tid_offset, sizeof(int));
  if (libc.rseq_offset >= 0) reinterpret_cast<RseqStart*>(tp + libc.rseq_offset)->cpu_id = rseq_unregistered;
  for (std::ptrdiff_t off : {libc.malloc_state.cache_offset, libc.malloc_state.arena_offset})
    if (off) std::memcpy(tp + off, initial_tp + off, sizeof(void*));
}

// Dynamic TLS blocks waiting for free_retired_tls.
PointerStack retired;

void free_later(void* p) {
  // No memory even for the list: the block is lost, not freed here.
  if (retired.make_room()) retired.push(p);
}

}  // namespace

bool init_block(char* tp, const char* initial_tp) {
  if (!libc.allocate_tls(tp)) return false;
  fill_descriptor(tp, initial_tp);
  return true;
}

void clear_descriptor(char* tp) {
  // In pieces of 1 KiB: below the size from which the C library's memset
  // turns to string stores (2 KiB by default on x86-64), whose start-up
  // costs more here than the vector stores of the smaller pieces (about
  // 47 ns against 27 for the 2368 bytes of this descriptor).
  // The length is hidden from the compiler, which would otherwise store the
  // bounded pieces with string stores of its own.
  constexpr std::size_t piece = 1024;
  for (std::size_t done = 0; done < libc.descriptor_size; done += piece) {
    std::size_t n = std::min(piece, libc.descriptor_size - done);
    asm("" : "+r"(n));
    std::memset(tp + done, 0, n);
  }
}

void* block_vector(const char* tp) { return reinterpret_cast<const Header*>(tp)->dtv; }

void retire_block(char* tp) {
  auto dtv = static_cast<DtvEntry*>(block_vector(tp));
  auto length = reinterpret_cast<std::size_t>(dtv[-1].value);
  for (std::size_t i = 1; i <= length; ++i)
    if (dtv[i].to_free) free_later(dtv[i].to_free);
  std::memset(dtv, 0, (length + 1) * sizeof(DtvEntry));
}

void free_retired_tls() {
  // One at a time: a free may wait for the program's lock, and meanwhile
  // other threads end (adding here) or leave (taking from here).
  while (retired.count) std::free(retired.pop());
}

void* new_block_vector(const char* like_tp) {
  auto like = static_cast<const DtvEntry*>(block_vector(like_tp));
  auto length = reinterpret_cast<std::size_t>(like[-1].value);
  // The length, then the generation and one entry per module.
  auto raw = static_cast<DtvEntry*>(std::calloc(length + 2, sizeof(DtvEntry)));
  if (!raw) return nullptr;
  raw[0].value = reinterpret_cast<void*>(length);
  return raw + 1;
}

void free_block_vector(void* vector) { std::free(static_cast<DtvEntry*>(vector) - 1); }

bool reinit_block(char* tp, void* vector, const char* initial_tp) {
  reinterpret_cast<Header*>(tp)->dtv = vector;
  if (!libc.allocate_tls_init(tp, true)) return false;
  fill_descriptor(tp, initial_tp);
  return true;
}

void release_block(char* tp) { libc.deallocate_tls(tp, false); }

void start_thread_state() { libc.ctype_init(); }

}  // namespace loomkit
