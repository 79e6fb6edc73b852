// Cancellation: deferred, acted on at cancellation points.
#pragma once

#include "base/export.h"
#include "core/scheduler.h"

namespace loomkit {

[[noreturn]] void act_on_cancel();

// A cancellation point: ends the thread (unwinding, result PTHREAD_CANCELED)
// when a cancel is pending and enabled. Called on entry to every blocking
// call that is one, and again after it wakes.
inline bool cancel_due() {
  Thread* self = current;
  return LOOMKIT_UNLIKELY(self->cancel_pending) && !self->cancel_disabled && !self->exiting_by_unwind;
}

inline void test_cancel() {
  if (cancel_due()) act_on_cancel();
}

}  // namespace loomkit
