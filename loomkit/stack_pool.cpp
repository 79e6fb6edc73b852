#include "stack_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "stats.h"

#ifdef LOOMKIT_VALGRIND
#include <valgrind/valgrind.h>
#endif

namespace loomkit {

namespace {

// Free stacks, a LIFO list per size (most programs use one size). The list
// is kept beside the stacks, not in them, so that a pooled stack's pages that
// its thread never touched stay untouched.
struct FreeList {
  std::size_t size;
  std::size_t guard;
  char** bases;
  std::size_t count;
  std::size_t capacity;
  // Guardless stacks are carved from larger mappings, so that they cost the
  // kernel one memory mapping per batch instead of one each.
  char* carve_next;
  std::size_t carve_left;
};

constexpr std::size_t carve_batch = 64;

// Memory mappings the stacks take (a guarded stack is two: the guard and the
// stack), and how many the kernel allows the process, less room for
// everything else it maps (libraries, the heap, other allocations).
std::size_t mappings_used = 0;
std::size_t mapping_budget = 65530 - 2048;
std::size_t pooled = 0;  // free stacks in the pool, of any size

constexpr int max_sizes = 16;
FreeList free_lists[max_sizes];
int sizes_used = 0;

FreeList* list_for(std::size_t size, std::size_t guard, bool create) {
  for (int i = 0; i < sizes_used; ++i)
    if (free_lists[i].size == size && free_lists[i].guard == guard) return &free_lists[i];
  if (!create || sizes_used == max_sizes) return nullptr;
  free_lists[sizes_used] = {size, guard, nullptr, 0, 0, nullptr, 0};
  return &free_lists[sizes_used++];
}

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// A stack taken from the system (not the pool). Under Valgrind it is
// registered as a stack, so that switching onto it is not taken for a wild
// stack-pointer change. Stacks are never unmapped while pooled, so they are
// never deregistered.
void announce(char* base, std::size_t size) {
  ++stats.stacks_mapped;
#ifdef LOOMKIT_VALGRIND
  VALGRIND_STACK_REGISTER(base, base + size);
#else
  (void)base;
  (void)size;
#endif
}

}  // namespace

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

Stack acquire_stack(std::size_t size, std::size_t guard) {
  size = round_up(size, page_size());
  guard = round_up(guard, page_size());
  FreeList* list = list_for(size, guard, guard == 0);
  if (list && list->count) {
    --pooled;
    return {list->bases[--list->count], size, guard};
  }
  int saved = errno;
  if (guard == 0 && list) {
    if (list->carve_left == 0) {
      void* batch = mmap(nullptr, size * carve_batch, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
      errno = saved;
      if (batch == MAP_FAILED) return {};
      list->carve_next = static_cast<char*>(batch);
      list->carve_left = carve_batch;
      ++mappings_used;
    }
    char* base = list->carve_next;
    list->carve_next += size;
    --list->carve_left;
    announce(base, size);
    return {base, size, 0};
  }
  void* mem = mmap(nullptr, size + guard, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (mem == MAP_FAILED) {
    errno = saved;
    return {};
  }
  char* start = static_cast<char*>(mem);
  if (guard && mprotect(start, guard, PROT_NONE) != 0) {
    munmap(mem, size + guard);
    errno = saved;
    return {};
  }
  errno = saved;
  mappings_used += guard ? 2 : 1;
  announce(start + guard, size);
  return {start + guard, size, guard};
}

void release_stack(Stack stack) {
  FreeList* list = list_for(stack.size, stack.guard, true);
  if (list && list->count == list->capacity) {
    std::size_t capacity = list->capacity ? list->capacity * 2 : 64;
    auto grown = static_cast<char**>(std::realloc(list->bases, capacity * sizeof(char*)));
    if (grown) list->bases = grown, list->capacity = capacity;
  }
  if (!list || list->count == list->capacity) {
    // A carved stack shares its mapping: it stays mapped, unused.
    if (stack.guard) {
      munmap(stack.base - stack.guard, stack.size + stack.guard);
      mappings_used -= 2;
    }
    return;
  }
  list->bases[list->count++] = stack.base;
  ++pooled;
}

void start_stack_pool() {
  if (FILE* f = std::fopen("/proc/sys/vm/max_map_count", "r")) {
    unsigned long limit;
    if (std::fscanf(f, "%lu", &limit) == 1 && limit > 4096) mapping_budget = limit - 2048;
    std::fclose(f);
  }
}

bool room_for_stacks(std::size_t count, std::size_t guard) {
  if (count <= pooled) return true;
  std::size_t fresh = count - pooled;
  std::size_t needed = guard ? 2 * fresh : fresh / carve_batch + 1;
  return mappings_used + needed <= mapping_budget;
}

bool in_guard(const Stack& stack, const void* addr) {
  auto a = reinterpret_cast<const char*>(addr);
  return !stack.empty() && a >= stack.base - stack.guard && a < stack.base;
}

}  // namespace loomkit
