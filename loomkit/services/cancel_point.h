// Cancellation points. Cancellation is deferred: a pending cancel is acted
// on where a thread enters a wait that POSIX makes a cancellation point, or
// wakes from one.
#pragma once

#include "base/export.h"
#include "core/scheduler.h"

namespace loomkit {

// Ends the current thread, unwinding, with PTHREAD_CANCELED (defined with
// pthread_cancel, posix/threads/cancel.cpp).
[[noreturn]] void act_on_cancel();

// A cancellation point: ends the thread (unwinding, result PTHREAD_CANCELED)
// when a cancel is pending and enabled. Called on entry to every blocking
// call that is one, and again after it wakes.
inline bool cancel_due() {
  Thread* self = current;
  return LOOMKIT_UNLIKELY(self->cancel_pending) && !self->cancel_disabled && !self->exiting_by_unwind &&
         !vfork_child;
}

inline void test_cancel() {
  if (cancel_due()) act_on_cancel();
}

}  // namespace loomkit
