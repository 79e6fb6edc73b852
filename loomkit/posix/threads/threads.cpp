// Creating, ending, joining and detaching threads.

#include <sys/resource.h>
#include <sys/single_threaded.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/failpoints.h"
#include "base/settings.h"
#include "base/stats.h"
#include "base/time_util.h"
#include "core/cpu_clock.h"
#include "core/libc_descriptor.h"
#include "core/registry.h"
#include "core/scheduler.h"
#include "core/thread_atexit.h"
#include "core/tls_block.h"
#include "loomkit.h"
#include "posix/libc/internal_calls.h"
#include "posix/sync/mutex.h"
#include "posix/threads/join.h"
#include "posix/threads/thread_attr.h"
#include "posix/threads/thread_attr_extra.h"
#include "posix/threads/thread_keys.h"
#include "posix/threads/thread_unwind.h"
#include "services/cancel_point.h"
#include "services/signals/masks.h"
#include "services/signals/masks.h"

using namespace loomkit;

namespace loomkit {
void exit_thread(void* result) {
  if (own_tls_blocks) {
    run_thread_exit_handlers(static_cast<char*>(current->tls));
    free_retired_tls();  // of threads that ended before this one
  }
  run_key_destructors(current);
  abandon_held_mutexes(current);
  end_current(result);
}

int join_thread(pthread_t handle, void** result, const timespec* at, clockid_t clock,
                bool cancellable) {
  schedule_point();
  Thread* t = find_thread(handle);
  if (!t) return ESRCH;
  Thread* self = current;
  if (t == self) return EDEADLK;
  if (t->detached || t->joiner) return EINVAL;
  if (self->joiner == t) return EDEADLK;  // it joins us: neither could ever end
  if (cancellable) test_cancel();
  if (t->state != ThreadState::ended) {
    std::int64_t deadline = no_deadline;
    if (at) {
      if (!valid_timespec(at)) return EINVAL;
      deadline = deadline_from_absolute(clock, *at);
      if (deadline <= monotonic_ns()) return ETIMEDOUT;
    }
    t->joiner = self;
    bool ended = true;
    while (t->state != ThreadState::ended) {  // a signal's handler does not end the wait
      Wake w = park(nullptr, WaitKind::join, t, deadline);
      if (w == Wake::deadline) {
        ended = false;
        break;
      }
      if (cancellable) test_cancel();  // a cancel woke us: the thread is not joined
    }
    // Given up at the deadline: no longer its joiner (unless it ended and
    // let go of us meanwhile, or has even been joined and recycled since).
    if (!ended && t->joiner == self) t->joiner = nullptr;
    if (cancellable) test_cancel();
    if (!ended) return ETIMEDOUT;
  }
  if (result) *result = t->result;
  free_thread(t);
  return 0;
}

namespace {

int create_once(pthread_t* handle, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  const ThreadAttr* a = attr ? as_attr(attr) : default_thread_attr;
  std::size_t size = a && a->stack_size ? a->stack_size : default_stack_size();
  std::size_t guard = a && a->has_guard_size ? a->guard_size : page_size();
  Thread* self = current;
  int policy;
  unsigned priority;
  if (int r = scheduling_of_new_thread(a, self, &policy, &priority)) return r;
  const bool extra = a && LOOMKIT_UNLIKELY(a->extra != nullptr);  // a signal mask, an affinity
  if (extra)
    if (int r = apply_attr_affinity(a)) return r;
  // Room for the new thread's processor time, once that is kept.
  if (LOOMKIT_UNLIKELY(cpu_clocks_on) && !cpu_time_room(slot_count() + 1)) return EAGAIN;
  Thread* t = allocate_thread();
  if (!t) return EAGAIN;
  int refused = 0;
  if (LOOMKIT_UNLIKELY(!give_tls_block_at_creation(t))) {
    refused = EAGAIN;  // a limit left no memory for its thread-local storage
  } else if (LOOMKIT_UNLIKELY(a && a->has_stack)) {
    // The program's own memory: `size` bytes below the top it gave. It has
    // no guard of loomkit's (the guard size is ignored, as POSIX says).
    if (reinterpret_cast<std::uintptr_t>(a->stack_top) < size + page_size())
      refused = EINVAL;  // it would reach address 0
    else
      t->stack = provided_stack(a->stack_top - size, size);
    guard = 0;
  } else if (!promise_stack(size, guard, &t->stack)) {
    refused = EAGAIN;  // its stack could not be had when it runs
  }
  if (LOOMKIT_UNLIKELY(refused)) {
    if (own_tls_blocks) take_back_tls_block(t);
    t->state = ThreadState::ended;  // it never started: its block goes straight back
    free_thread(t);
    return refused;
  }
  t->start = start;
  t->arg = arg;
  t->result = nullptr;
  t->saved_tls = {};
  t->joiner = nullptr;
  t->cancel_disabled = t->cancel_async = t->cancel_pending = t->exiting_by_unwind = false;
  t->cleanup_top = nullptr;
  // A new thread has nothing pending and its creator's mask, unless the
  // attributes set one.
  thread_signals_begin(t, self);
  if (std::uint64_t mask; extra && attr_sigmask(a, &mask)) {
    set_thread_mask(t, mask);
    signals_in_play = true;
  }
  t->name[0] = 0;
  if (LOOMKIT_UNLIKELY(cpu_clocks_on)) cpu_time_starts(t);
  t->detached = a && a->detach_state == PTHREAD_CREATE_DETACHED;
  t->uncounted = false;
  t->stack_size = size;
  t->guard_size = guard;
  t->policy = policy;
  t->base_priority = t->priority = static_cast<std::uint8_t>(priority);
  run_queue.note_level(priority);
  t->held_count = 0;
  schedule_thread_born(t);
  add_live_thread();
  ++stats.threads_created;
  if (t->detached) ++stats.threads_detached;
  // From now on the C library and libstdc++ must not take shortcuts that are
  // only sound with one thread (non-atomic reference counts, for instance).
  __libc_single_threaded = 0;
  *handle = handle_of(t);
  make_ready(t);
  return 0;
}

}  // namespace

int create_thread(pthread_t* handle, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  int r = create_once(handle, attr, start, arg);
  if (LOOMKIT_LIKELY(r != EAGAIN) || run_queue.empty()) return r;
  // Refused for want of memory (a stack under a limit, a TLS block, a
  // control block), while other threads are ready. Those that end give
  // theirs back at once, as the host's would have ended meanwhile on their
  // own: let them run, then try once more. Without this, a creator that
  // retries in a loop is refused until a tick happens to preempt it.
  yield_current();
  return create_once(handle, attr, start, arg);
}
}  // namespace loomkit

namespace {

// The threads calls return their error; they also leave it in errno, so
// that a caller reporting the failure with perror names the real cause.
int failed(int error) {
  errno = error;
  return error;
}

}  // namespace

extern "C" {

LOOMKIT_EXPORT int pthread_create(pthread_t* handle, const pthread_attr_t* attr,
                                  void* (*start)(void*), void* arg) noexcept {
  ensure_started();
  if (int r = failpoint(Call::pthread_create); r != no_failure) return r ? failed(r) : 0;
  if (int r = create_thread(handle, attr, start, arg)) return failed(r);
  safe_point();
  return 0;
}

LOOMKIT_EXPORT int pthread_join(pthread_t handle, void** result) {
  if (int r = failpoint(Call::pthread_join); r != no_failure) return r ? failed(r) : 0;
  int r = join_thread(handle, result, nullptr, CLOCK_REALTIME, true);
  return r ? failed(r) : 0;
}

LOOMKIT_EXPORT int pthread_detach(pthread_t handle) noexcept {
  if (int r = failpoint(Call::pthread_detach); r != no_failure) return r ? failed(r) : 0;
  Thread* t = find_thread(handle);
  if (!t) return failed(ESRCH);
  if (t->detached || t->joiner) return failed(EINVAL);
  ++stats.threads_detached;
  if (t->state == ThreadState::ended)
    free_thread(t);
  else
    t->detached = true;
  return 0;
}

LOOMKIT_EXPORT pthread_t pthread_self(void) noexcept { return handle_of(current); }

LOOMKIT_EXPORT int pthread_equal(pthread_t a, pthread_t b) noexcept { return a == b; }

// The concurrency level is only a hint, and on one processor there is
// nothing to do with it: it is kept and given back (0: none set).
namespace {
int concurrency_hint = 0;
}

LOOMKIT_EXPORT int pthread_setconcurrency(int level) noexcept {
  if (level < 0) return EINVAL;
  concurrency_hint = level;
  return 0;
}

LOOMKIT_EXPORT int pthread_getconcurrency(void) noexcept { return concurrency_hint; }

}  // extern "C"

LOOMKIT_EXPORT int pthread_detach(pthread_t* handle) {
  return handle ? pthread_detach(*handle) : EINVAL;
}

namespace {

// The initial thread runs on the process stack: the mapping that holds it,
// grown to the stack limit, as the kernel would grow it.
void process_stack(void** addr, size_t* size) {
  *addr = nullptr;
  *size = 0;
  FILE* maps = std::fopen("/proc/self/maps", "r");
  if (!maps) return;
  char line[512];
  unsigned long low = 0, high = 0;
  while (std::fgets(line, sizeof line, maps))
    if (std::strstr(line, "[stack]") && std::sscanf(line, "%lx-%lx", &low, &high) == 2) break;
  std::fclose(maps);
  if (!high) return;
  rlimit limit;
  size_t span = high - low;
  if (getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur > span)
    span = limit.rlim_cur;
  *addr = reinterpret_cast<void*>(high - span);
  *size = span;
}

}  // namespace

extern "C" LOOMKIT_EXPORT int pthread_getattr_np(pthread_t handle, pthread_attr_t* attr) noexcept {
  Thread* t = find_thread(handle);
  if (!t) return ESRCH;
  pthread_attr_init(attr);
  ThreadAttr* a = as_attr(attr);
  a->detach_state = t->detached ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE;
  a->policy = t->policy;
  a->priority = t->base_priority;
  a->has_priority = 1;
  a->inherit = PTHREAD_EXPLICIT_SCHED;
  a->inherit_chosen = 1;
  if (t == &initial_thread) {
    void* low;
    process_stack(&low, &a->stack_size);
    a->stack_top = low ? static_cast<char*>(low) + a->stack_size : nullptr;
    a->guard_size = 0;
  } else {
    a->stack_top = t->stack.empty() ? nullptr : t->stack.top();  // none while it has not run yet
    a->stack_size = t->stack.empty() ? t->stack_size : t->stack.size;
    a->guard_size = t->guard_size;
  }
  return 0;
}

LOOMKIT_DEFINE_INTERNAL(pthread_create);
LOOMKIT_DEFINE_INTERNAL(pthread_join);
extern "C" int loomkit_pthread_detach(pthread_t) noexcept __attribute__((alias("pthread_detach")));
