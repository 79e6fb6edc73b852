// The atomic operations of code compiled with -fsanitize=thread, which the
// compiler hands to these calls instead of emitting them. Each is the real
// atomic operation (sequentially consistent whatever order was asked: never
// weaker than asked), after a scheduling point.
#include <cstdint>

#include "shared_access.h"

// Control enters through the exported __tsan_atomic functions, which two macros stamp out for five
// operand widths. Each function first offers the scheduler a switch through point() and then lets
// Ops<T> do the memory operation. Widths up to 64 bits use the compiler's atomic builtins, while
// __int128 goes through a spin lock shared by the 128-bit operations. C linkage keeps the names
// unmangled, so that the calls in instrumented code resolve to them.
#define LOOMKIT_TSAN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The flag is more than a shortcut: start() sets it only when the weak symbol
// loomkit_schedule_point was found, so this test also keeps sync_point() from calling a null
// address.
inline void point() {
  if (__builtin_expect(loomkit_tsan::points_on, 0)) loomkit_tsan::sync_point();
}

constexpr int order = __ATOMIC_SEQ_CST;

// 16-byte operations without libatomic: one lock for all of them (a flag
// byte, which every x86-64 processor handles atomically).
unsigned char wide_lock;

// The fetch_ functions and exchange return the value held before the operation. cas overwrites
// *expected with the value found when the comparison fails; its `false` argument asks for the
// strong form, which does not fail spuriously.
template <typename T>
struct Ops {
  static T load(const volatile T* a) { return __atomic_load_n(a, order); }
  static void store(volatile T* a, T v) { __atomic_store_n(a, v, order); }
  static T exchange(volatile T* a, T v) { return __atomic_exchange_n(a, v, order); }
  static T fetch_add(volatile T* a, T v) { return __atomic_fetch_add(a, v, order); }
  static T fetch_sub(volatile T* a, T v) { return __atomic_fetch_sub(a, v, order); }
  static T fetch_and(volatile T* a, T v) { return __atomic_fetch_and(a, v, order); }
  static T fetch_or(volatile T* a, T v) { return __atomic_fetch_or(a, v, order); }
  static T fetch_xor(volatile T* a, T v) { return __atomic_fetch_xor(a, v, order); }
  static T fetch_nand(volatile T* a, T v) { return __atomic_fetch_nand(a, v, order); }
  static bool cas(volatile T* a, T* expected, T v) {
    return __atomic_compare_exchange_n(a, expected, v, false, order, order);
  }
};

// These operations are atomic with respect to each other because each holds wide_lock from its
// first read to its last write.
template <>
struct Ops<__int128> {
  using T = __int128;
  // Test-and-set returns the previous state, so the loop ends on the call that found the flag
  // clear. The acquire here pairs with the release in the destructor, so a holder sees what the
  // previous holder wrote.
  struct Held {
    Held() {
      while (__atomic_test_and_set(&wide_lock, __ATOMIC_ACQUIRE)) __builtin_ia32_pause();
    }
    ~Held() { __atomic_clear(&wide_lock, __ATOMIC_RELEASE); }
  };
  // Shared read-modify-write step: f maps the old value to the new one, and the old one is
  // returned. For fetch_nand with 6 in memory and v = 3, 6 & 3 is 2, so ~2 = -3 is stored and 6
  // returned.
  template <typename F>
  static T update(volatile T* a, F f) {
    Held h;
    T old = *a;
    *a = f(old);
    return old;
  }
  static T load(const volatile T* a) {
    Held h;
    // The result is copied out before h is destroyed, so the read is still under the lock.
    return *a;
  }
  static void store(volatile T* a, T v) {
    Held h;
    *a = v;
  }
  static T exchange(volatile T* a, T v) { return update(a, [&](T) { return v; }); }
  static T fetch_add(volatile T* a, T v) { return update(a, [&](T o) { return o + v; }); }
  static T fetch_sub(volatile T* a, T v) { return update(a, [&](T o) { return o - v; }); }
  static T fetch_and(volatile T* a, T v) { return update(a, [&](T o) { return o & v; }); }
  static T fetch_or(volatile T* a, T v) { return update(a, [&](T o) { return o | v; }); }
  static T fetch_xor(volatile T* a, T v) { return update(a, [&](T o) { return o ^ v; }); }
  static T fetch_nand(volatile T* a, T v) { return update(a, [&](T o) { return ~(o & v); }); }
  // With 5 in *a and 5 expected, v is stored. With 7 in *a and 5 expected, *a stays 7 and
  // *expected becomes 7, ready for the caller's retry.
  static bool cas(volatile T* a, T* expected, T v) {
    Held h;
    if (*a == *expected) {
      *a = v;
      return true;
    }
    *expected = *a;
    return false;
  }
};

}  // namespace

// `op` is pasted into the exported name and also picks the Ops member, so both must be spelled
// alike. The point comes before the operation, so the 128-bit lock is not held across that switch.
// The unnamed int is the requested memory order.
#define LOOMKIT_TSAN_RMW(bits, T, op)                                                   \
  LOOMKIT_TSAN_EXPORT T __tsan_atomic##bits##_##op(volatile T* a, T v, int) {          \
    point();                                                                            \
    return Ops<T>::op(a, v);                                                            \
  }

// The weak form shares the strong cas. In compare_exchange_val, `expected` is a local copy: a
// failed cas replaces it with the value found, and a successful one leaves it equal to the old
// value, so returning it yields the old contents either way.
#define LOOMKIT_TSAN_ATOMICS(bits, T)                                                        \
  LOOMKIT_TSAN_EXPORT T __tsan_atomic##bits##_load(const volatile T* a, int) {              \
    point();                                                                                 \
    return Ops<T>::load(a);                                                                  \
  }                                                                                          \
  LOOMKIT_TSAN_EXPORT void __tsan_atomic##bits##_store(volatile T* a, T v, int) {           \
    point();                                                                                 \
    Ops<T>::store(a, v);                                                                     \
  }                                                                                          \
  LOOMKIT_TSAN_RMW(bits, T, exchange)                                                        \
  LOOMKIT_TSAN_RMW(bits, T, fetch_add)                                                       \
  LOOMKIT_TSAN_RMW(bits, T, fetch_sub)                                                       \
  LOOMKIT_TSAN_RMW(bits, T, fetch_and)                                                       \
  LOOMKIT_TSAN_RMW(bits, T, fetch_or)                                                        \
  LOOMKIT_TSAN_RMW(bits, T, fetch_xor)                                                       \
  LOOMKIT_TSAN_RMW(bits, T, fetch_nand)                                                      \
  LOOMKIT_TSAN_EXPORT int __tsan_atomic##bits##_compare_exchange_strong(                    \
      volatile T* a, T* expected, T v, int, int) {                                           \
    point();                                                                                 \
    return Ops<T>::cas(a, expected, v);                                                      \
  }                                                                                          \
  LOOMKIT_TSAN_EXPORT int __tsan_atomic##bits##_compare_exchange_weak(                      \
      volatile T* a, T* expected, T v, int, int) {                                           \
    point();                                                                                 \
    return Ops<T>::cas(a, expected, v);                                                      \
  }                                                                                          \
  LOOMKIT_TSAN_EXPORT T __tsan_atomic##bits##_compare_exchange_val(volatile T* a, T expected, \
                                                                   T v, int, int) {          \
    point();                                                                                 \
    Ops<T>::cas(a, &expected, v);                                                            \
    return expected;                                                                         \
  }

// Each width must match the size of its type. The unsigned types wrap, so adding 1 to an 8-bit 255
// stores 0.
LOOMKIT_TSAN_ATOMICS(8, unsigned char)
LOOMKIT_TSAN_ATOMICS(16, unsigned short)
LOOMKIT_TSAN_ATOMICS(32, unsigned int)
LOOMKIT_TSAN_ATOMICS(64, unsigned long)
LOOMKIT_TSAN_ATOMICS(128, __int128)

LOOMKIT_TSAN_EXPORT void __tsan_atomic_thread_fence(int) {
  point();
  __atomic_thread_fence(order);
}
// A signal fence orders a thread only against a handler running in that same thread, so it
// restrains the compiler alone and needs no scheduling point.
LOOMKIT_TSAN_EXPORT void __tsan_atomic_signal_fence(int) { __atomic_signal_fence(order); }
