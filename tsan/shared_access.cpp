#include "shared_access.h"

#include <pthread.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

extern "C" void loomkit_schedule_point(void) __attribute__((weak));

namespace loomkit_tsan {

bool points_on = false;

namespace {

constexpr unsigned table_bits = 17;  // 3 MiB of address space, touched as used

struct Slot {
  std::uintptr_t granule;  // the granule's number + 1; 0: empty
  std::uintptr_t owner;  // pthread_self() of the first toucher; 0: none
  std::uintptr_t shared;  // another thread has touched it since
};

Slot table[1u << table_bits];

constexpr std::size_t probes = 8;

// The slot of the granule: its own, else the first empty one of the few
// after its home; when all of those are taken (a table filled far beyond
// what a test program touches) the home slot starts again with it. Until
// then which granules are shared is exact, whatever the addresses.
inline Slot& slot_of(std::uintptr_t granule, bool& fresh) {
  const std::size_t home = (granule * 0x9E3779B97F4A7C15ull) >> (64 - table_bits);
  for (std::size_t i = 0; i < probes; ++i) {
    Slot& s = table[(home + i) & ((1u << table_bits) - 1)];
    std::uintptr_t tag = __atomic_load_n(&s.granule, __ATOMIC_RELAXED);
    if (tag == granule + 1) {
      fresh = false;
      return s;
    }
    if (tag == 0) {
      fresh = true;
      return s;
    }
  }
  fresh = true;
  return table[home];
}

// The table's slots are plain words: under loomkit every thread runs on one
// kernel thread; under the host's threads (the native shim's no-op point)
// relaxed atomics keep the racing updates defined.
inline void check(std::uintptr_t granule, std::uintptr_t me) {
  bool fresh;
  Slot& s = slot_of(granule, fresh);
  if (fresh) {
    __atomic_store_n(&s.granule, granule + 1, __ATOMIC_RELAXED);  // 0: an empty slot
    __atomic_store_n(&s.owner, me, __ATOMIC_RELAXED);
    __atomic_store_n(&s.shared, 0, __ATOMIC_RELAXED);
    return;
  }
  if (!__atomic_load_n(&s.shared, __ATOMIC_RELAXED)) {
    if (__atomic_load_n(&s.owner, __ATOMIC_RELAXED) == me) return;
    __atomic_store_n(&s.shared, 1, __ATOMIC_RELAXED);
  }
  loomkit_schedule_point();
}

}  // namespace

void start() {
  static bool started = false;
  if (started) return;
  started = true;
  const char* schedule = std::getenv("LOOMKIT_SCHEDULE");
  points_on = loomkit_schedule_point != nullptr && schedule && *schedule &&
              std::strcmp(schedule, "fifo") != 0;
}

void note_access(const void* address) {
  check(reinterpret_cast<std::uintptr_t>(address) >> 3,
        static_cast<std::uintptr_t>(pthread_self()));
}

void note_range(const void* address, std::uintptr_t size) {
  if (size == 0) return;
  const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(address) >> 3;
  const std::uintptr_t last = (reinterpret_cast<std::uintptr_t>(address) + size - 1) >> 3;
  const auto me = static_cast<std::uintptr_t>(pthread_self());
  // A long block (a buffer cleared or copied whole) is judged by its ends.
  if (last - first > 64) {
    check(first, me);
    check(last, me);
    return;
  }
  for (std::uintptr_t g = first; g <= last; ++g) check(g, me);
}

void sync_point() { loomkit_schedule_point(); }

}  // namespace loomkit_tsan
