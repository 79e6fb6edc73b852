// The calls that code compiled with -fsanitize=thread makes around its
// plain memory accesses and function calls (gcc 12 and clang emit them; the
// set was read from the undefined symbols of instrumented objects). Each
// access becomes a scheduling point when it touches memory another thread
// touched last; the rest cost one test of a flag.
#include <cstdint>
#include <cstring>

#include "shared_access.h"

using loomkit_tsan::note_access;
using loomkit_tsan::note_range;
using loomkit_tsan::points_on;

#define LOOMKIT_TSAN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

inline void access(const void* address) {
  if (__builtin_expect(points_on, 0)) note_access(address);
}

inline void range(const void* address, std::uintptr_t size) {
  if (__builtin_expect(points_on, 0)) note_range(address, size);
}

}  // namespace

LOOMKIT_TSAN_EXPORT void __tsan_init() { loomkit_tsan::start(); }

LOOMKIT_TSAN_EXPORT void __tsan_func_entry(void*) {}
LOOMKIT_TSAN_EXPORT void __tsan_func_exit() {}

// An access of up to 16 bytes lies in at most three granules; the first one
// decides (an access that straddles is one of the same variable).
#define LOOMKIT_TSAN_ACCESS(kind, n)                                                       \
  LOOMKIT_TSAN_EXPORT void __tsan_##kind##n(void* a) { access(a); }                         \
  LOOMKIT_TSAN_EXPORT void __tsan_unaligned_##kind##n(void* a) { access(a); }               \
  LOOMKIT_TSAN_EXPORT void __tsan_volatile_##kind##n(void* a) { access(a); }

LOOMKIT_TSAN_ACCESS(read, 1)
LOOMKIT_TSAN_ACCESS(read, 2)
LOOMKIT_TSAN_ACCESS(read, 4)
LOOMKIT_TSAN_ACCESS(read, 8)
LOOMKIT_TSAN_ACCESS(read, 16)
LOOMKIT_TSAN_ACCESS(write, 1)
LOOMKIT_TSAN_ACCESS(write, 2)
LOOMKIT_TSAN_ACCESS(write, 4)
LOOMKIT_TSAN_ACCESS(write, 8)
LOOMKIT_TSAN_ACCESS(write, 16)

LOOMKIT_TSAN_EXPORT void __tsan_read_range(void* a, std::uintptr_t size) { range(a, size); }
LOOMKIT_TSAN_EXPORT void __tsan_write_range(void* a, std::uintptr_t size) { range(a, size); }

LOOMKIT_TSAN_EXPORT void __tsan_vptr_read(void** vptr) { access(vptr); }
LOOMKIT_TSAN_EXPORT void __tsan_vptr_update(void** vptr, void*) { access(vptr); }

// clang turns memcpy, memset and memmove into these.
LOOMKIT_TSAN_EXPORT void* __tsan_memcpy(void* to, const void* from, std::uintptr_t size) {
  range(from, size);
  range(to, size);
  return std::memcpy(to, from, size);
}
LOOMKIT_TSAN_EXPORT void* __tsan_memmove(void* to, const void* from, std::uintptr_t size) {
  range(from, size);
  range(to, size);
  return std::memmove(to, from, size);
}
LOOMKIT_TSAN_EXPORT void* __tsan_memset(void* to, int c, std::uintptr_t size) {
  range(to, size);
  return std::memset(to, c, size);
}
