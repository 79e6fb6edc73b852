#include "core/stack_pool.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/intrusive/list.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <new>

#include "base/check.h"
#include "base/export.h"
#include "base/made_at_start.h"
#include "base/private_memory.h"
#include "base/stats.h"

#ifdef LOOMKIT_VALGRIND
#include <valgrind/valgrind.h>
#endif

namespace loomkit {

namespace bi = boost::intrusive;
using PoolLink = bi::list_member_hook<bi::link_mode<bi::normal_link>>;

struct SizeClass;

// One mmap of the pool's: up to 64 stacks side by side, each with its guard
// just below it, in one kernel mapping for all of them, so that a million
// threads fit the kernel's limit. A guard is installed inside the mapping
// (MADV_GUARD_INSTALL), which splits nothing; a kernel without it gets one
// guarded stack per mapping, its guard a PROT_NONE mapping of its own (two
// kernel mappings a stack). A mapping is unmapped only whole, once all of its
// stacks are free: a hole punched in the middle would cost the kernel a
// mapping more.
struct StackMapping {
  char* start = nullptr;  // the mapping, guards included
  SizeClass* size_class = nullptr;
  std::uint64_t free = 0;   // bit i: stack i is in the pool
  std::uint64_t fresh = 0;  // bit i: stack i was never handed out
  long split = 0;           // kernel mappings beyond its class's: guards made by mprotect
  PoolLink with_free;       // in its class's list while `free` is not 0
  PoolLink of_class;        // in its class's list of all its mappings
};

using WithFreeList = bi::list<StackMapping, bi::member_hook<StackMapping, PoolLink, &StackMapping::with_free>,
                              bi::constant_time_size<false>>;
using MappingList = bi::list<StackMapping, bi::member_hook<StackMapping, PoolLink, &StackMapping::of_class>,
                             bi::constant_time_size<false>>;

// The stacks of one size and guard size. A class lives while it has
// mappings or promises, so the classes are bounded by the sizes in use, not
// by every size a program ever asked for.
struct SizeClass {
  std::size_t size = 0;   // usable bytes of a stack, whole pages
  std::size_t guard = 0;  // whole pages
  unsigned per_mapping = 1;
  std::uint64_t all = 1;      // the mask of a mapping's stacks
  std::size_t free = 0;       // its stacks in the pool
  std::size_t promised = 0;   // threads created that take one at their first run
  std::size_t reserved = 0;   // mappings counted for promises the pool cannot cover
  std::size_t mappings = 0;
  // Every mapping of the class, so that one all of whose stacks are in use
  // is still found from the pool (the threads that hold its stacks live
  // in memory that LeakSanitizer does not scan).
  MappingList all_mappings;
  WithFreeList with_free;     // most recently released into first
  PoolLink classes;

  long kernel_mappings_each = 1;  // of one mapping: 2 with a guard mapping of its own
  long mapping_bytes_each = 0;

  long kernel_mappings() const { return kernel_mappings_each; }
  long mapping_bytes() const { return mapping_bytes_each; }
  std::size_t stack_bytes() const { return guard + size; }  // the stride of a mapping's stacks
};

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

namespace {

using ClassList = bi::list<SizeClass, bi::member_hook<SizeClass, PoolLink, &SizeClass::classes>,
                           bi::constant_time_size<false>>;

// Free stacks the pool keeps, in bytes of address space. Beyond it, wholly
// free mappings are unmapped, those of the sizes used least recently first.
constexpr std::size_t pool_limit = std::size_t{64} << 20;
// Stacks are carved up to 64 to a mapping (one bit each of a mask), and no
// mapping spans more than this: one thread with a large stack does not take
// the address space of 64.
constexpr unsigned carve_max = 64;
constexpr std::size_t carve_span = std::size_t{16} << 20;
// Address space stacks may take, of the 128 TiB a process has: mapped, or
// promised to threads that have yet to run.
constexpr std::size_t address_budget = std::size_t{1} << 46;

// What stacks may still take, mapped or promised: of the kernel memory
// mappings the kernel allows the process (vm.max_map_count) less room for
// everything else it maps (libraries, the heap, other allocations), and of
// the address budget. One figure each, so that a promise checks two.
constexpr long default_map_count = 65530, mappings_for_the_rest = 2048;
long mapping_room = default_map_count - mappings_for_the_rest;
long byte_room = static_cast<long>(address_budget);
std::size_t pooled_bytes = 0;    // free stacks, guards included
std::size_t wholly_free = 0;     // mappings whose stacks are all free

bool strict_overcommit = false;  // vm.overcommit_memory = 2
// The kernel installs guards inside a mapping (MADV_GUARD_INSTALL, Linux
// 6.13): guarded stacks are carved like guardless ones. Not under Valgrind,
// which does not know the advice and would take the guards for memory the
// thread may touch.
bool guards_inside = false;
bool limits_may_refuse = false;

// The most recently asked for first. Made by start_stack_pool (made_at_start.h).
constinit MadeAtStart<ClassList> class_storage;
constinit ClassList& classes = class_storage.object;

std::size_t round_to_pages(std::size_t n) { return (n + page_size() - 1) & ~(page_size() - 1); }

// The class last asked for, by the sizes as asked (before rounding): most
// programs ask for one size all along.
struct LastAsked {
  std::size_t size = 0;
  std::size_t guard = 0;
  SizeClass* size_class = nullptr;
} last_asked;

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
  void* raw = private_alloc(sizeof(SizeClass));
  if (!raw) return nullptr;
  auto c = new (raw) SizeClass;
  c->size = size;
  c->guard = guard;
  if (!guard || guards_inside) {
    std::size_t fit = carve_span / c->stack_bytes();
    c->per_mapping = fit < 1 ? 1 : fit > carve_max ? carve_max : static_cast<unsigned>(fit);
  }
  c->all = c->per_mapping == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << c->per_mapping) - 1;
  c->kernel_mappings_each = guard && !guards_inside ? 2 : 1;
  c->mapping_bytes_each = static_cast<long>(c->stack_bytes() * c->per_mapping);
  classes.push_front(*c);
  return c;
}

void drop_if_unused(SizeClass* c) {
  if (c->mappings || c->promised) return;
  if (last_asked.size_class == c) last_asked = {};
  classes.erase(classes.iterator_to(*c));
  c->~SizeClass();
  private_free(c, sizeof(SizeClass));
}

inline __attribute__((always_inline)) bool room_for_mapping(const SizeClass& c) {
  return mapping_room >= c.kernel_mappings() && byte_room >= c.mapping_bytes();
}

// Counts, for c's promises, exactly the mappings its free stacks cannot
// cover: one more when they no longer cover them, one less when they do.
inline __attribute__((always_inline)) void reserve_if_uncovered(SizeClass& c) {
  if (c.promised <= c.free + c.reserved * c.per_mapping) return;
  ++c.reserved;
  mapping_room -= c.kernel_mappings();
  byte_room -= c.mapping_bytes();
}

inline __attribute__((always_inline)) void unreserve_if_covered(SizeClass& c) {
  if (!c.reserved || c.free + (c.reserved - 1) * c.per_mapping < c.promised) return;
  --c.reserved;
  mapping_room += c.kernel_mappings();
  byte_room += c.mapping_bytes();
}

// After a change of more than one stack.
void settle(SizeClass& c) {
  std::size_t reserved;
  do {
    reserved = c.reserved;
    unreserve_if_covered(c);
    reserve_if_uncovered(c);
  } while (c.reserved != reserved);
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

#ifndef MADV_GUARD_INSTALL
#define MADV_GUARD_INSTALL 102
#endif

// Guards on the stacks of a new mapping at `mem`; false when neither way
// works. The kernel refuses guards inside a locked mapping (mlockall with
// MCL_FUTURE): each is then a mapping of its own, counted in `*split`.
bool make_guards(const SizeClass& c, char* mem, long* split) {
  if (!c.guard) return true;
  bool inside = c.kernel_mappings() == 1;
  for (unsigned i = 0; i < c.per_mapping; ++i) {
    char* g = mem + i * c.stack_bytes();
    if (inside && madvise(g, c.guard, MADV_GUARD_INSTALL) == 0) continue;
    if (mprotect(g, c.guard, PROT_NONE) != 0) return false;
    if (inside) *split += i == 0 ? 1 : 2;  // guard and stack; the first guard begins the mapping
  }
  return true;
}

bool map_stacks(SizeClass& c) {
  void* raw = private_alloc(sizeof(StackMapping));
  if (!raw) return false;
  int saved = errno;
  auto bytes = static_cast<std::size_t>(c.mapping_bytes());
  void* mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                   -1, 0);
  bool mapped = mem != MAP_FAILED;
  long split = 0;
  if (mapped && !make_guards(c, static_cast<char*>(mem), &split)) {
    munmap(mem, bytes);
    mapped = false;
  }
  errno = saved;
  if (!mapped) {
    private_free(raw, sizeof(StackMapping));
    return false;
  }
  auto m = new (raw) StackMapping;
  m->start = static_cast<char*>(mem);
  m->size_class = &c;
  m->free = m->fresh = c.all;
  m->split = split;
  mapping_room -= split;
  c.free += c.per_mapping;
  ++c.mappings;
  c.with_free.push_front(*m);
  c.all_mappings.push_back(*m);
  ++wholly_free;
  mapping_room -= c.kernel_mappings();
  byte_room -= c.mapping_bytes();
  pooled_bytes += c.per_mapping * c.stack_bytes();
  return true;
}

// m's stacks are all free.
void unmap_stacks(StackMapping& m) {
  SizeClass& c = *m.size_class;
  c.with_free.erase(c.with_free.iterator_to(m));
  c.all_mappings.erase(c.all_mappings.iterator_to(m));
  --wholly_free;
  int saved = errno;
  munmap(m.start, static_cast<std::size_t>(c.mapping_bytes()));
  errno = saved;
  c.free -= c.per_mapping;
  --c.mappings;
  mapping_room += c.kernel_mappings() + m.split;
  byte_room += c.mapping_bytes();
  pooled_bytes -= c.per_mapping * c.stack_bytes();
  m.~StackMapping();
  private_free(&m, sizeof(StackMapping));
  settle(c);
  drop_if_unused(&c);
}

// A new mapping for class c; `check_room`: only within the budgets (a
// promise has already counted it).
__attribute__((noinline)) bool map_more(SizeClass& c, bool check_room) {
  return (!check_room || room_for_mapping(c)) && map_stacks(c);
}

// A free stack of class c, from a new mapping when the pool has none.
inline __attribute__((always_inline)) Stack take(SizeClass& c, bool check_room) {
  if (LOOMKIT_UNLIKELY(c.with_free.empty()) && !map_more(c, check_room)) return {};
  StackMapping& m = c.with_free.front();
  if (m.free == c.all) --wholly_free;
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
  reserve_if_uncovered(c);
  Stack s;
  s.base = m.start + i * c.stack_bytes() + c.guard;
  s.size = c.size;
  s.guard = c.guard;
  s.mapping = &m;
  announce(s);
  return s;
}

// A wholly free mapping to unmap, of the sizes asked for least recently,
// and released into least recently among those. Not `keep`, the one just
// released into: a program that makes one thread after another reuses its
// stack, however large. Nor one that threads created but not yet run are
// counting on: they take its stacks soon.
StackMapping* victim(const StackMapping& keep) {
  for (auto c = classes.rbegin(); c != classes.rend(); ++c) {
    if (c->free < c->promised + c->per_mapping) continue;
    for (auto m = c->with_free.rbegin(); m != c->with_free.rend(); ++m)
      if (m->free == c->all && &*m != &keep) return &*m;
  }
  return nullptr;
}

// Unmaps what lies beyond the pool's bound.
__attribute__((noinline)) void trim(StackMapping& keep, const Stack& released) {
  while (pooled_bytes > pool_limit && wholly_free > (keep.free == keep.size_class->all ? 1 : 0)) {
    StackMapping* m = victim(keep);
    if (!m) break;
    unmap_stacks(*m);
  }
  // What cannot be unmapped gives its memory back at least.
  if (pooled_bytes > pool_limit && keep.free != keep.size_class->all) {
    int saved = errno;
    madvise(released.base, released.size, MADV_DONTNEED);
    errno = saved;
  }
}

// The class of a stack asked for with these sizes; null when it is new and
// cannot be had (no memory for it, or a size beyond any address space).
__attribute__((noinline)) SizeClass* look_up_class(std::size_t size, std::size_t guard, bool create) {
  if (size > address_budget || guard > address_budget) return nullptr;  // no address space holds it
  std::size_t rounded = round_to_pages(size), rounded_guard = round_to_pages(guard);
  SizeClass* c = create ? class_for(rounded, rounded_guard) : find_class(rounded, rounded_guard);
  if (c) last_asked = {size, guard, c};
  return c;
}

inline __attribute__((always_inline)) SizeClass* class_asked(std::size_t size, std::size_t guard, bool create) {
  if (LOOMKIT_LIKELY(last_asked.size_class && last_asked.size == size && last_asked.guard == guard))
    return last_asked.size_class;
  return look_up_class(size, guard, create);
}

}  // namespace

namespace {

// A wholly free mapping that no promise counts on, of any size; null if none.
StackMapping* any_victim() {
  for (auto c = classes.begin(); c != classes.end(); ++c) {
    if (c->free < c->promised + c->per_mapping) continue;
    for (auto m = c->with_free.begin(); m != c->with_free.end(); ++m)
      if (m->free == c->all) return &*m;
  }
  return nullptr;
}

// While a limit could refuse a mapping: the stack is taken at creation. When
// it is refused, the pool's wholly free mappings (of other sizes: c has no
// free stack left) hold address space the limit counts: they are unmapped,
// and the stack is asked for once more.
__attribute__((noinline)) bool take_at_creation(SizeClass* c, Stack* now) {
  *now = take(*c, true);
  if (!now->empty()) return true;
  if (wholly_free) {
    bool gave_back = false;
    while (StackMapping* m = any_victim()) {  // unmap_stacks may drop a class: look again each time
      unmap_stacks(*m);
      gave_back = true;
    }
    if (gave_back) *now = take(*c, true);
    if (!now->empty()) return true;
  }
  drop_if_unused(c);
  return false;
}

}  // namespace

bool promise_stack(std::size_t size, std::size_t guard, Stack* now) {
  SizeClass* c = class_asked(size, guard, true);
  if (!c) return false;
  if (LOOMKIT_UNLIKELY(limits_may_refuse)) return take_at_creation(c, now);
  ++c->promised;
  if (c->promised > c->free + c->reserved * c->per_mapping) {
    if (LOOMKIT_UNLIKELY(!room_for_mapping(*c))) {
      --c->promised;
      drop_if_unused(c);
      return false;
    }
    ++c->reserved;
    mapping_room -= c->kernel_mappings();
    byte_room -= c->mapping_bytes();
  }
  return true;
}

Stack take_promised_stack(std::size_t size, std::size_t guard) {
  SizeClass* c = class_asked(size, guard, false);
  LOOMKIT_ASSERT(c && c->promised);
  --c->promised;
  unreserve_if_covered(*c);
  Stack s = take(*c, false);
  if (s.empty()) drop_if_unused(c);
  return s;
}

void forget_promised_stack(std::size_t size, std::size_t guard) {
  SizeClass* c = class_asked(size, guard, false);
  LOOMKIT_ASSERT(c && c->promised);
  --c->promised;
  unreserve_if_covered(*c);
  drop_if_unused(c);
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
  auto i = c.per_mapping == 1 ? 0 : static_cast<unsigned>(static_cast<std::size_t>(s.base - m.start) / c.stack_bytes());
  if (!m.free) c.with_free.push_front(m);
  m.free |= std::uint64_t{1} << i;
  if (m.free == c.all) ++wholly_free;
  ++c.free;
  pooled_bytes += c.stack_bytes();
  unreserve_if_covered(c);
  if (LOOMKIT_UNLIKELY(pooled_bytes > pool_limit)) trim(m, s);
}

bool mappings_may_be_refused() { return limits_may_refuse; }

void refresh_mapping_limits() {
  rlimit as, data;
  bool as_limited = getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY;
  bool data_limited = getrlimit(RLIMIT_DATA, &data) == 0 && data.rlim_cur != RLIM_INFINITY;
  limits_may_refuse = strict_overcommit || as_limited || data_limited;
}

namespace {

// Whether the kernel installs a guard inside a mapping: tried once on a
// mapping of two pages.
bool kernel_installs_guards() {
#ifdef LOOMKIT_VALGRIND
  return false;
#else
  int saved = errno;
  void* mem = mmap(nullptr, 2 * page_size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  bool works = mem != MAP_FAILED && madvise(mem, page_size(), MADV_GUARD_INSTALL) == 0;
  if (mem != MAP_FAILED) munmap(mem, 2 * page_size());
  errno = saved;
  return works;
#endif
}

}  // namespace

void start_stack_pool() {
  class_storage.make();
  guards_inside = kernel_installs_guards();
  if (FILE* f = std::fopen("/proc/sys/vm/max_map_count", "r")) {
    unsigned long limit;
    if (std::fscanf(f, "%lu", &limit) == 1 && limit > 4096) mapping_room += static_cast<long>(limit) - default_map_count;
    std::fclose(f);
  }
  if (FILE* f = std::fopen("/proc/sys/vm/overcommit_memory", "r")) {
    int mode;
    if (std::fscanf(f, "%d", &mode) == 1) strict_overcommit = mode == 2;
    std::fclose(f);
  }
  refresh_mapping_limits();
}

// loomkit: signal context
bool in_guard(const Stack& stack, const void* addr) {
  auto a = reinterpret_cast<const char*>(addr);
  return !stack.empty() && a >= stack.base - stack.guard && a < stack.base;
}

}  // namespace loomkit
