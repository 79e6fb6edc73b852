// pthread_cancel and its controls.
//
// Cancellation is deferred: a cancel marks the thread, and the thread ends
// at its next cancellation point (condition waits, join, the sleeps, the
// I/O calls POSIX names, sem_wait, pthread_testcancel). A thread already blocked in one is woken
// so that it acts at once. The asynchronous type is honoured when a thread
// cancels itself; for another thread it acts at that thread's next
// cancellation point too, since a thread is never interrupted in the middle
// of its own code to be unwound.

#include "services/cancel_point.h"

#include <pthread.h>

#include <cerrno>

#include "core/registry.h"
#include "services/signals/actions.h"
#include "posix/threads/thread_unwind.h"

namespace loomkit {

namespace {

bool cancellation_point(WaitKind kind) {
  switch (kind) {
    case WaitKind::cond:
    case WaitKind::join:
    case WaitKind::sleep:
    case WaitKind::write:
    case WaitKind::read:
    case WaitKind::connect:
    case WaitKind::poll:
    case WaitKind::child:
    case WaitKind::aio:
    case WaitKind::semaphore:
    case WaitKind::signal:
    case WaitKind::handler:
      return true;
    default:
      return false;
  }
}

// Takes a thread out of the cancellable wait it is blocked in.
void interrupt_wait(Thread* t) {
  if (t->queue) t->queue->remove(t);
  if (t->wait_kind == WaitKind::join)
    static_cast<Thread*>(const_cast<void*>(t->wait_object))->joiner = nullptr;
  unpark(t);
}

}  // namespace

void act_on_cancel() { unwind_and_exit(PTHREAD_CANCELED); }

}  // namespace loomkit

using namespace loomkit;

extern "C" {

LOOMKIT_EXPORT int pthread_cancel(pthread_t handle) {
  Thread* t = find_thread(handle);
  if (!t) return ESRCH;
  if (t->state == ThreadState::ended) return 0;
  catch_c_library_signal(cancel_signal);
  t->cancel_pending = true;
  if (t == current) {
    if (t->cancel_async) test_cancel();
    return 0;
  }
  if (!t->cancel_disabled && !t->exiting_by_unwind && t->state == ThreadState::blocked &&
      cancellation_point(t->wait_kind))
    interrupt_wait(t);
  return 0;
}

LOOMKIT_EXPORT int pthread_setcancelstate(int state, int* old) {
  if (state != PTHREAD_CANCEL_ENABLE && state != PTHREAD_CANCEL_DISABLE) return EINVAL;
  Thread* self = current;
  if (old) *old = self->cancel_disabled ? PTHREAD_CANCEL_DISABLE : PTHREAD_CANCEL_ENABLE;
  self->cancel_disabled = state == PTHREAD_CANCEL_DISABLE;
  if (self->cancel_async) test_cancel();
  return 0;
}

LOOMKIT_EXPORT int pthread_setcanceltype(int type, int* old) {
  if (type != PTHREAD_CANCEL_DEFERRED && type != PTHREAD_CANCEL_ASYNCHRONOUS) return EINVAL;
  Thread* self = current;
  if (old) *old = self->cancel_async ? PTHREAD_CANCEL_ASYNCHRONOUS : PTHREAD_CANCEL_DEFERRED;
  self->cancel_async = type == PTHREAD_CANCEL_ASYNCHRONOUS;
  if (self->cancel_async) test_cancel();
  return 0;
}

LOOMKIT_EXPORT void pthread_testcancel(void) { test_cancel(); }

}  // extern "C"
