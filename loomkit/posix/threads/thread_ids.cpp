// gettid, and the calls that take a thread id: each loomkit thread has an id
// of its own (core/thread_ids.h), which these map back to the kernel thread
// they all run on, so that a thread's id works wherever the kernel's would.
// tgkill sends to the thread the id names (posix/signals/sending.cpp).

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "arch/raw_syscall.h"
#include "base/export.h"
#include "core/scheduler.h"
#include "core/thread_ids.h"
#include "posix/libc/internal_calls.h"
#include "services/thread_id_calls.h"

using namespace loomkit;

namespace {

long fail(int error) {
  errno = error;
  return -1;
}

long as_result(long r) { return r < 0 ? fail(static_cast<int>(-r)) : r; }

// A call whose first argument is a thread id (0: the caller).
long on_thread(long number, long tid, long a1, long a2 = 0, long a3 = 0) {
  long k = kernel_id_for(tid);
  if (k < 0) return fail(ESRCH);
  return as_result(raw_syscall(number, k, a1, a2, a3));
}

// setpriority and getpriority name a thread with PRIO_PROCESS.
long priority_who(int which, long who) { return which == PRIO_PROCESS ? kernel_id_for(who) : who; }

long tkill_in_process(long tid, long signo) {
  if (kernel_id_for(tid) < 0) return fail(ESRCH);
  return loomkit_tgkill(static_cast<pid_t>(raw_syscall(SYS_getpid)), static_cast<pid_t>(tid),
                        static_cast<int>(signo));
}

}  // namespace

namespace loomkit {

bool serve_thread_id_call(long number, const long a[6], long* result) {
  switch (number) {
    case SYS_gettid:
      *result = gettid();
      return true;
    case SYS_tgkill:
      *result = loomkit_tgkill(static_cast<pid_t>(a[0]), static_cast<pid_t>(a[1]), static_cast<int>(a[2]));
      return true;
    case SYS_tkill:
      *result = tkill_in_process(a[0], a[1]);
      return true;
    case SYS_sched_setaffinity:
    case SYS_sched_getaffinity:
    case SYS_sched_setscheduler:
    case SYS_sched_getscheduler:
    case SYS_sched_setparam:
    case SYS_sched_getparam:
    case SYS_sched_rr_get_interval:
    case SYS_sched_setattr:
    case SYS_sched_getattr:
      *result = on_thread(number, a[0], a[1], a[2], a[3]);
      return true;
    case SYS_setpriority: {
      long who = priority_who(static_cast<int>(a[0]), a[1]);
      *result = who < 0 && a[0] == PRIO_PROCESS ? fail(ESRCH) : as_result(raw_syscall(number, a[0], who, a[2]));
      return true;
    }
    case SYS_getpriority: {
      long who = priority_who(static_cast<int>(a[0]), a[1]);
      *result = who < 0 && a[0] == PRIO_PROCESS ? fail(ESRCH) : as_result(raw_syscall(number, a[0], who));
      return true;
    }
    default:
      return false;
  }
}

}  // namespace loomkit

extern "C" {

LOOMKIT_EXPORT pid_t gettid(void) noexcept {
  ensure_started();
  if (LOOMKIT_UNLIKELY(vfork_child)) return static_cast<pid_t>(raw_syscall(SYS_gettid));
  return tid_of(current);
}

LOOMKIT_EXPORT int sched_setaffinity(pid_t tid, size_t size, const cpu_set_t* set) noexcept {
  return static_cast<int>(on_thread(SYS_sched_setaffinity, tid, static_cast<long>(size),
                                    reinterpret_cast<long>(set)));
}

// The kernel answers with the bytes it filled; the rest of the set is cleared.
LOOMKIT_EXPORT int sched_getaffinity(pid_t tid, size_t size, cpu_set_t* set) noexcept {
  long n = on_thread(SYS_sched_getaffinity, tid, static_cast<long>(size), reinterpret_cast<long>(set));
  if (n < 0) return -1;
  std::memset(reinterpret_cast<char*>(set) + n, 0, size - static_cast<size_t>(n));
  return 0;
}

LOOMKIT_EXPORT int sched_setscheduler(pid_t tid, int policy, const struct sched_param* param) noexcept {
  return static_cast<int>(on_thread(SYS_sched_setscheduler, tid, policy, reinterpret_cast<long>(param)));
}

LOOMKIT_EXPORT int sched_getscheduler(pid_t tid) noexcept {
  return static_cast<int>(on_thread(SYS_sched_getscheduler, tid, 0));
}

LOOMKIT_EXPORT int sched_setparam(pid_t tid, const struct sched_param* param) noexcept {
  return static_cast<int>(on_thread(SYS_sched_setparam, tid, reinterpret_cast<long>(param)));
}

LOOMKIT_EXPORT int sched_getparam(pid_t tid, struct sched_param* param) noexcept {
  return static_cast<int>(on_thread(SYS_sched_getparam, tid, reinterpret_cast<long>(param)));
}

LOOMKIT_EXPORT int sched_rr_get_interval(pid_t tid, struct timespec* interval) noexcept {
  return static_cast<int>(on_thread(SYS_sched_rr_get_interval, tid, reinterpret_cast<long>(interval)));
}

LOOMKIT_EXPORT int setpriority(__priority_which_t which, id_t who, int value) noexcept {
  long k = priority_who(which, who);
  if (k < 0 && which == PRIO_PROCESS) return static_cast<int>(fail(ESRCH));
  return static_cast<int>(as_result(raw_syscall(SYS_setpriority, which, k, value)));
}

// The kernel answers 20 - nice, so that no success is negative.
LOOMKIT_EXPORT int getpriority(__priority_which_t which, id_t who) noexcept {
  long k = priority_who(which, who);
  if (k < 0 && which == PRIO_PROCESS) return static_cast<int>(fail(ESRCH));
  long r = raw_syscall(SYS_getpriority, which, k);
  return r < 0 ? static_cast<int>(fail(static_cast<int>(-r))) : static_cast<int>(20 - r);
}

}  // extern "C"
