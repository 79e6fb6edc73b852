// Cancellation: deferred, acted on at cancellation points.
#pragma once

#include "export.h"
#include "scheduler.h"

namespace loomkit {

[[noreturn]] void act_on_cancel();

// A cancellation point: ends the thread (unwinding, result PTHREAD_CANCELED)
// when a cancel is pending and enabled. Called on entry to every blocking
// call that is one, and again after it wakes.
inline void test_cancel() {
  Thread* self = current;
  if (LOOMKIT_UNLIKELY(self->cancel_pending) && !self->cancel_disabled && !self->exiting_by_unwind)
    act_on_cancel();
}

}  // namespace loomkit
