#include "stack_pool.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/intrusive/list.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "check.h"
#include "export.h"
#include "stats.h"

#ifdef LOOMKIT_VALGRIND
#include <valgrind/valgrind.h>
#endif

namespace loomkit {

namespace bi = boost::intrusive;
using PoolLink = bi::list_member_hook<bi::link_mode<bi::normal_link>>;

struct SizeClass;

// One mmap of the pool's: a guarded stack (the guard and the stack are two
// kernel mappings), or up to 64 guardless stacks side by side (one mapping
// for all of them, so that many guardless threads fit the kernel's limit).
// A mapping is unmapped only whole, once all of its stacks are free: a hole
// punched in the middle would cost the kernel a mapping more.
struct StackMapping {
  char* start = nullptr;  // the mapping, guard included
  SizeClass* size_class = nullptr;
  std::uint64_t free = 0;   // bit i: stack i is in the pool
  std::uint64_t fresh = 0;  // bit i: stack i was never handed out
  PoolLink with_free;       // in its class's list while `free` is not 0
  PoolLink spare;           // in `spare_mappings` while all its stacks are free
};

using WithFreeList = bi::list<StackMapping, bi::member_hook<StackMapping, PoolLink, &StackMapping::with_free>,
                              bi::constant_time_size<false>>;
using SpareList = bi::list<StackMapping, bi::member_hook<StackMapping, PoolLink, &StackMapping::spare>,
                           bi::constant_time_size<false>>;

// The stacks of one size and guard size. A class lives while it has
// mappings or promises, so the classes are bounded by the sizes in use, not
// by every size a program ever asked for.
struct SizeClass {
  std::size_t size = 0;   // usable bytes of a stack, whole pages
  std::size_t guard = 0;  // whole pages; 0: carved
  unsigned per_mapping = 1;
  std::uint64_t all = 1;      // the mask of a mapping's stacks
  std::size_t free = 0;       // its stacks in the pool
  std::size_t promised = 0;   // threads created that take one at their first run
  std::size_t reserved = 0;   // mappings counted for promises the pool cannot cover
  std::size_t mappings = 0;
  WithFreeList with_free;     // most recently released into first
  PoolLink classes;

  std::size_t kernel_mappings() const { return guard ? 2 : 1; }
  std::size_t mapping_bytes() const { return guard + size * per_mapping; }
  std::size_t stack_bytes() const { return guard + size; }
};

namespace {

using ClassList = bi::list<SizeClass, bi::member_hook<SizeClass, PoolLink, &SizeClass::classes>,
                           bi::constant_time_size<false>>;

// Free stacks the pool keeps, in bytes of address space. Beyond it, the
// mappings that have been wholly free longest are unmapped.
constexpr std::size_t pool_limit = std::size_t{64} << 20;
// Guardless stacks are carved up to 64 to a mapping (one bit each of a
// mask), and no mapping spans more than this: one thread with a large
// guardless stack does not take the address space of 64.
constexpr unsigned carve_max = 64;
constexpr std::size_t carve_span = std::size_t{16} << 20;
// Address space stacks may take, of the 128 TiB a process has: mapped, or
// promised to threads that have yet to run.
constexpr std::size_t address_budget = std::size_t{1} << 46;

// Kernel memory mappings the stacks take, and how many the kernel allows the
// process (vm.max_map_count), less room for everything else it maps
// (libraries, the heap, other allocations).
std::size_t mapping_budget = 65530 - 2048;
std::size_t mappings_used = 0;
std::size_t mappings_promised = 0;
std::size_t bytes_used = 0;
std::size_t bytes_promised = 0;
std::size_t pooled_bytes = 0;  // free stacks, guards included

bool strict_overcommit = false;  // vm.overcommit_memory = 2
bool limits_may_refuse = false;

ClassList classes;          // the most recently used first
SpareList spare_mappings;   // wholly free, the longest free first

std::size_t round_to_pages(std::size_t n) { return (n + page_size() - 1) & ~(page_size() - 1); }

SizeClass* find_class(std::size_t size, std::size_t guard) {
  for (auto it = classes.begin(); it != classes.end(); ++it) {
    if (it->size != size || it->guard != guard) continue;
    if (it != classes.begin()) {
      SizeClass& c = *it;
      classes.erase(it);
      classes.push_front(c);
    }
    return &classes.front();
  }
  return nullptr;
}

SizeClass* class_for(std::size_t size, std::size_t guard) {
  if (SizeClass* c = find_class(size, guard)) return c;
  void* raw = std::malloc(sizeof(SizeClass));
  if (!raw) return nullptr;
  auto c = new (raw) SizeClass;
  c->size = size;
  c->guard = guard;
  if (!guard) {
    std::size_t fit = carve_span / size;
    c->per_mapping = fit < 1 ? 1 : fit > carve_max ? carve_max : static_cast<unsigned>(fit);
  }
  c->all = c->per_mapping == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << c->per_mapping) - 1;
  classes.push_front(*c);
  return c;
}

void drop_if_unused(SizeClass* c) {
  if (c->mappings || c->promised) return;
  classes.erase(classes.iterator_to(*c));
  c->~SizeClass();
  std::free(c);
}

bool room_for_mapping(const SizeClass& c) {
  return mappings_used + mappings_promised + c.kernel_mappings() <= mapping_budget &&
         bytes_used + bytes_promised + c.mapping_bytes() <= address_budget;
}

// Counts, for c's promises, exactly the mappings its free stacks cannot
// cover. After a change of either.
void settle(SizeClass& c) {
  std::size_t uncovered = c.promised > c.free ? c.promised - c.free : 0;
  std::size_t needed = (uncovered + c.per_mapping - 1) / c.per_mapping;
  mappings_promised = mappings_promised - c.reserved * c.kernel_mappings() + needed * c.kernel_mappings();
  bytes_promised = bytes_promised - c.reserved * c.mapping_bytes() + needed * c.mapping_bytes();
  c.reserved = needed;
}

void announce(Stack& s) {
#ifdef LOOMKIT_VALGRIND
  // Switching onto a registered stack is not taken for a wild change of the
  // stack pointer.
  s.valgrind_id = VALGRIND_STACK_REGISTER(s.base, s.base + s.size);
#else
  (void)s;
#endif
}

void withdraw(const Stack& s) {
#ifdef LOOMKIT_VALGRIND
  VALGRIND_STACK_DEREGISTER(s.valgrind_id);
#else
  (void)s;
#endif
}

bool map_stacks(SizeClass& c) {
  void* raw = std::malloc(sizeof(StackMapping));
  if (!raw) return false;
  int saved = errno;
  std::size_t bytes = c.mapping_bytes();
  void* mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                   -1, 0);
  bool mapped = mem != MAP_FAILED;
  if (mapped && c.guard && mprotect(mem, c.guard, PROT_NONE) != 0) {
    munmap(mem, bytes);
    mapped = false;
  }
  errno = saved;
  if (!mapped) {
    std::free(raw);
    return false;
  }
  auto m = new (raw) StackMapping;
  m->start = static_cast<char*>(mem);
  m->size_class = &c;
  m->free = m->fresh = c.all;
  c.free += c.per_mapping;
  ++c.mappings;
  c.with_free.push_front(*m);
  spare_mappings.push_back(*m);
  mappings_used += c.kernel_mappings();
  bytes_used += bytes;
  pooled_bytes += c.per_mapping * c.stack_bytes();
  return true;
}

// m's stacks are all free.
void unmap_stacks(StackMapping& m) {
  SizeClass& c = *m.size_class;
  spare_mappings.erase(spare_mappings.iterator_to(m));
  c.with_free.erase(c.with_free.iterator_to(m));
  int saved = errno;
  munmap(m.start, c.mapping_bytes());
  errno = saved;
  c.free -= c.per_mapping;
  --c.mappings;
  mappings_used -= c.kernel_mappings();
  bytes_used -= c.mapping_bytes();
  pooled_bytes -= c.per_mapping * c.stack_bytes();
  m.~StackMapping();
  std::free(&m);
  settle(c);
  drop_if_unused(&c);
}

// A free stack of class c, from a new mapping when the pool has none;
// `check_room`: only within the budgets (a promise has already counted it).
Stack take(SizeClass& c, bool check_room) {
  if (c.with_free.empty() && ((check_room && !room_for_mapping(c)) || !map_stacks(c))) return {};
  StackMapping& m = c.with_free.front();
  if (m.free == c.all) spare_mappings.erase(spare_mappings.iterator_to(m));
  unsigned i = static_cast<unsigned>(__builtin_ctzll(m.free));
  std::uint64_t bit = std::uint64_t{1} << i;
  m.free &= ~bit;
  if (!m.free) c.with_free.pop_front();
  if (m.fresh & bit) {
    m.fresh &= ~bit;
    ++stats.stacks_mapped;
  }
  --c.free;
  pooled_bytes -= c.stack_bytes();
  settle(c);
  Stack s;
  s.base = m.start + c.guard + i * c.size;
  s.size = c.size;
  s.guard = c.guard;
  s.mapping = &m;
  announce(s);
  return s;
}

// Unmaps the mappings wholly free longest until the pool is within its
// bound. `keep`, the one just released into, stays: a program that makes
// one thread after another reuses its stack, however large. So do mappings
// that threads created but not yet run are counting on; they are taken soon.
void trim(StackMapping& keep, const Stack& released) {
  while (pooled_bytes > pool_limit) {
    auto it = spare_mappings.begin();
    if (it != spare_mappings.end() && &*it == &keep) ++it;
    if (it == spare_mappings.end()) break;
    const SizeClass& c = *it->size_class;
    if (c.free < c.promised + c.per_mapping) break;
    unmap_stacks(*it);
  }
  // What cannot be unmapped yet gives its memory back at least.
  if (pooled_bytes > pool_limit && keep.free != keep.size_class->all) {
    int saved = errno;
    madvise(released.base, released.size, MADV_DONTNEED);
    errno = saved;
  }
}

}  // namespace

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

bool promise_stack(std::size_t size, std::size_t guard, Stack* now) {
  size = round_to_pages(size);
  guard = round_to_pages(guard);
  SizeClass* c = class_for(size, guard);
  if (!c) return false;
  if (LOOMKIT_UNLIKELY(limits_may_refuse)) {
    *now = take(*c, true);
    if (!now->empty()) return true;
    drop_if_unused(c);
    return false;
  }
  ++c->promised;
  if (c->promised > c->free + c->reserved * c->per_mapping) {
    if (!room_for_mapping(*c)) {
      --c->promised;
      drop_if_unused(c);
      return false;
    }
    ++c->reserved;
    mappings_promised += c->kernel_mappings();
    bytes_promised += c->mapping_bytes();
  }
  return true;
}

Stack take_promised_stack(std::size_t size, std::size_t guard) {
  SizeClass* c = find_class(round_to_pages(size), round_to_pages(guard));
  LOOMKIT_ASSERT(c && c->promised);
  --c->promised;
  Stack s = take(*c, false);
  if (s.empty()) {
    settle(*c);
    drop_if_unused(c);
  }
  return s;
}

Stack provided_stack(char* base, std::size_t size) {
  Stack s;
  s.base = base;
  s.size = size;
  announce(s);
  return s;
}

void release_stack(Stack s) {
  withdraw(s);
  if (s.provided()) return;
  StackMapping& m = *s.mapping;
  SizeClass& c = *m.size_class;
  auto i = c.per_mapping == 1 ? 0 : static_cast<unsigned>(static_cast<std::size_t>(s.base - m.start) / c.size);
  if (!m.free) c.with_free.push_front(m);
  m.free |= std::uint64_t{1} << i;
  if (m.free == c.all) spare_mappings.push_back(m);
  ++c.free;
  pooled_bytes += c.stack_bytes();
  settle(c);
  trim(m, s);
}

bool mappings_may_be_refused() { return limits_may_refuse; }

void refresh_mapping_limits() {
  rlimit as, data;
  bool as_limited = getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY;
  bool data_limited = getrlimit(RLIMIT_DATA, &data) == 0 && data.rlim_cur != RLIM_INFINITY;
  limits_may_refuse = strict_overcommit || as_limited || data_limited;
}

void start_stack_pool() {
  if (FILE* f = std::fopen("/proc/sys/vm/max_map_count", "r")) {
    unsigned long limit;
    if (std::fscanf(f, "%lu", &limit) == 1 && limit > 4096) mapping_budget = limit - 2048;
    std::fclose(f);
  }
  if (FILE* f = std::fopen("/proc/sys/vm/overcommit_memory", "r")) {
    int mode;
    if (std::fscanf(f, "%d", &mode) == 1) strict_overcommit = mode == 2;
    std::fclose(f);
  }
  refresh_mapping_limits();
}

bool in_guard(const Stack& stack, const void* addr) {
  auto a = reinterpret_cast<const char*>(addr);
  return !stack.empty() && a >= stack.base - stack.guard && a < stack.base;
}

}  // namespace loomkit
