// Sending signals: pthread_kill, pthread_sigqueue, raise, kill, sigqueue and
// tgkill, routed to a loomkit thread or the process
// (services/signals/delivery.cpp); and sigpending, which reports what was
// sent and is held back.

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>

#include <cerrno>

#include "arch/raw_syscall.h"
#include "base/export.h"
#include "base/signal_set.h"
#include "core/registry.h"
#include "core/scheduler.h"
#include "core/thread_ids.h"
#include "core/tick.h"
#include "posix/libc/internal_calls.h"
#include "services/signals/delivery.h"

using namespace loomkit;

namespace {

bool sendable(int signo) { return valid_signal(signo) && signo != tick_signal; }

// Sends info to t (thread-directed) or the process (null), and runs the
// handlers now due in the caller before returning, as the host does.
int send(const siginfo_t& info, Thread* t) {
  bool queued;
  route(info, t, false, &queued);
  deliver_now(current);
  return queued ? 0 : EAGAIN;
}

int errno_result(int r) {
  if (r == 0) return 0;
  errno = r;
  return -1;
}

int to_thread(pthread_t handle, int signo, int code, const sigval* value) {
  ensure_started();
  Thread* t = find_thread(handle);
  if (!t) return ESRCH;
  if (LOOMKIT_UNLIKELY(vfork_child)) {
    // The child's one thread is its kernel thread: the kernel's.
    if (t != current) return ESRCH;
    long r = raw_syscall(SYS_tgkill, own_pid(), own_tid(), signo);
    return r < 0 ? static_cast<int>(-r) : 0;
  }
  if (signo != 0 && !sendable(signo)) return EINVAL;
  // A thread that has ended takes no signal, and is no error (as the host).
  if (signo == 0 || t->state == ThreadState::ended) return 0;
  return send(sent_info(signo, code, value), t);
}

int to_process(pid_t pid, int signo, int code, const sigval* value) {
  ensure_started();
  if (signo != 0 && !valid_signal(signo)) return EINVAL;
  // A thread's id names its process too, as the kernel's do.
  if (pid > 0 && !vfork_child) {
    long k = kernel_id_for(pid);
    if (k < 0) return ESRCH;
    if (k != pid) pid = static_cast<pid_t>(own_pid());
  }
  bool own = pid == own_pid();
  if (own && signo == tick_signal) return EINVAL;
  if (!own || vfork_child || signo == 0 || signo == SIGKILL || signo == SIGSTOP || signo == SIGCONT) {
    long r;
    if (code == SI_QUEUE) {
      siginfo_t info = sent_info(signo, SI_QUEUE, value);
      r = raw_syscall(SYS_rt_sigqueueinfo, pid, signo, &info);
    } else {
      r = raw_syscall(SYS_kill, pid, signo);
    }
    // The kernel may have sent it to this process too: handle it now.
    if (!vfork_child) deliver_now(current);
    return r < 0 ? static_cast<int>(-r) : 0;
  }
  return send(sent_info(signo, code, value), nullptr);
}

}  // namespace

extern "C" {

LOOMKIT_EXPORT int pthread_kill(pthread_t handle, int signo) noexcept {
  return to_thread(handle, signo, SI_TKILL, nullptr);
}

LOOMKIT_EXPORT int pthread_sigqueue(pthread_t handle, int signo, const union sigval value) noexcept {
  return to_thread(handle, signo, SI_QUEUE, &value);
}

LOOMKIT_EXPORT int raise(int signo) noexcept {
  ensure_started();
  return errno_result(to_thread(pthread_self(), signo, SI_TKILL, nullptr));
}

LOOMKIT_EXPORT int gsignal(int signo) noexcept { return raise(signo); }

LOOMKIT_EXPORT int kill(pid_t pid, int signo) noexcept {
  return errno_result(to_process(pid, signo, SI_USER, nullptr));
}

LOOMKIT_EXPORT int sigqueue(pid_t pid, int signo, const union sigval value) noexcept {
  return errno_result(to_process(pid, signo, SI_QUEUE, &value));
}

// tgkill of one of the process's threads, by the id gettid gives it, is a
// signal for that loomkit thread (core/thread_ids.h).
LOOMKIT_EXPORT int tgkill(pid_t tgid, pid_t tid, int signo) noexcept {
  ensure_started();
  if (tgid == own_pid()) {
    if (Thread* t = thread_of_tid(tid)) return errno_result(to_thread(handle_of(t), signo, SI_TKILL, nullptr));
    if (kernel_id_for(tid) < 0) return errno_result(ESRCH);
  }
  long r = raw_syscall(SYS_tgkill, tgid, tid, signo);
  return errno_result(r < 0 ? static_cast<int>(-r) : 0);
}
LOOMKIT_DEFINE_INTERNAL(tgkill);

LOOMKIT_EXPORT int sigpending(sigset_t* set) noexcept {
  ensure_started();
  *set = to_set(pending_for(current));
  return 0;
}

}  // extern "C"
