// How a thread waits on a process-shared object: on a 32-bit word of the
// object, as on a shared futex, so that a waker in any process that maps
// the object reaches it. See pshared_wait.cpp.
#pragma once

#include <cstdint>

#include "core/thread.h"

namespace loomkit {

// The kernel thread id of the process's one kernel thread: what names this
// process inside a shared object.
std::uint32_t process_tid();

// In a fork's child (posix/process/fork.cpp): the child is another process,
// with a tid of its own.
void forget_process_after_fork();

// Parks the caller while *word holds `expected`, until a wake of `object`
// from this process or another, the deadline, or a signal whose handler is
// due (Wake::signal; the caller decides what that means for its wait, as
// park()'s callers do). Wake::unparked may come without a wake (the word
// changed, or a wake meant for another waiter): the caller looks at the
// object again.
Wake shared_wait(const void* object, std::uint32_t* word, std::uint32_t expected,
                 std::int64_t deadline, WaitKind kind);

// Wakes up to `count` waiters of `object` (all_waiters: every one): those
// of this process at once, those of other processes through the kernel
// (FUTEX_WAKE on `word`). `waiters` is how many threads the object counts
// as waiting in all processes, or some_waiters when it cannot tell; with 0
// no system call is made.
inline constexpr int all_waiters = INT32_MAX;
inline constexpr std::uint32_t some_waiters = UINT32_MAX;
void shared_wake(const void* object, std::uint32_t* word, int count, std::uint32_t waiters);

// A wake the kernel gave a wait that had already ended: it goes to another
// waiter of the word.
void pass_on_shared_wake(const std::uint32_t* word);

// Atomic access to a shared object's fields: other processes run at the
// same time as this one.
template <class T>
inline T load(const T& field) {
  return __atomic_load_n(&field, __ATOMIC_SEQ_CST);
}
template <class T>
inline void store(T& field, T value) {
  __atomic_store_n(&field, value, __ATOMIC_SEQ_CST);
}
template <class T>
inline bool compare_swap(T& field, T& expected, T desired) {
  return __atomic_compare_exchange_n(&field, &expected, desired, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST);
}

}  // namespace loomkit
