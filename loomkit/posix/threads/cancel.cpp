// pthread_cancel and its controls.
//
// A deferred cancel marks the thread, and the thread ends at its next
// cancellation point (condition waits, join, the sleeps, the I/O calls POSIX
// names, sem_wait, pthread_testcancel). A thread already blocked in one is
// woken so that it acts at once. An asynchronous cancel also acts at the
// first tick that finds its thread running the program's own code
// (core/preempt.cpp), or inside the C library's lock-free string functions
// called from it: the tick unwinds the thread from there. Until then (the
// thread in the C library or in loomkit) retry ticks look again every 50 us.

#include "services/cancel_point.h"

#include <pthread.h>

#include <cerrno>

#include "core/hooks.h"
#include "core/registry.h"
#include "core/tick.h"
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

// The thread goes as if it had called pthread_exit where the tick found it,
// so the program's cleanups run below (hacking.md: what may run in the tick
// handler).
// loomkit: signal context, a gate: called there only at a safe point, whose rules hold below
void cancel_interrupted_thread() { act_on_cancel(); }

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
  // A tick that finds it running acts on an asynchronous cancel: one soon.
  if (t->cancel_async && !t->cancel_disabled) need_ticks();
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
