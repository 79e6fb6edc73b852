// wait, waitpid, wait3, wait4 and waitid, parking only their caller.
//
// The call is first made with WNOHANG. While no child has changed state the
// caller parks on process descriptors (pidfd_open), which become readable
// when their child ends: the one asked for, or every child the process has
// (listed in /proc/self/task/TID/children). Stops and continues are not
// signalled on a pidfd, and children made while the caller waits are not in
// its list, so those waits also look again every 50 ms. They are
// cancellation points and are restarted after a signal with SA_RESTART.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>

#include "base/export.h"
#include "posix/io/io_call.h"
#include "posix/libc/internal_calls.h"

using namespace loomkit;

namespace {

constexpr std::int64_t look_again_ns = 50'000'000;
constexpr unsigned most_watched = 64;

struct Watch {
  pollfd fds[most_watched];
  unsigned count = 0;
  ~Watch() {
    for (unsigned i = 0; i < count; ++i) raw_syscall(SYS_close, fds[i].fd);
  }
  void add(long pid) {
    if (count == most_watched) return;
    long fd = raw_syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) fds[count++] = {static_cast<int>(fd), POLLIN, 0};
  }
};

// The process's children, from the kernel's list of the one kernel thread.
void add_children(Watch& w) {
  char path[64];
  long tid = raw_syscall(SYS_gettid);
  std::snprintf(path, sizeof path, "/proc/self/task/%ld/children", tid);
  long fd = raw_syscall(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char text[4096];
  long n = raw_syscall(SYS_read, fd, reinterpret_cast<long>(text), sizeof text - 1);
  raw_syscall(SYS_close, fd);
  if (n <= 0) return;
  long pid = 0;
  for (long i = 0; i < n; ++i) {
    if (text[i] >= '0' && text[i] <= '9') {
      pid = pid * 10 + (text[i] - '0');
    } else if (pid) {
      w.add(pid);
      pid = 0;
    }
  }
  if (pid) w.add(pid);
}

// Parks until a child may have changed state. Returns 0 to ask again, or
// -EINTR.
long wait_for_children(long pid_or_fd, bool is_pidfd, bool only_exits) {
  Watch w;
  std::int64_t deadline = no_deadline;
  if (is_pidfd) {
    w.fds[w.count++] = {static_cast<int>(pid_or_fd), POLLIN, 0};
  } else if (pid_or_fd > 0) {
    w.add(pid_or_fd);
  } else {
    add_children(w);
    deadline = monotonic_ns() + look_again_ns;
  }
  if (!only_exits || w.count == 0) deadline = monotonic_ns() + look_again_ns;
  IoWake why = wait_for_events(w.fds, w.count, deadline, WaitKind::child);
  if (is_pidfd) w.count = 0;  // the program's own descriptor
  switch (why) {
    case IoWake::interrupted:
      test_cancel();
      return -EINTR;
    case IoWake::restart:
      test_cancel();
      return 0;
    default:
      return 0;
  }
}

long wait_child(long pid, int* status, int options, rusage* usage) {
  test_cancel();
  auto call = [&](int o) {
    return raw_syscall(SYS_wait4, pid, reinterpret_cast<long>(status), o, reinterpret_cast<long>(usage));
  };
  if (block_in_kernel() || (options & WNOHANG)) return after_kernel_call(call(options));
  for (;;) {
    long r = call(options | WNOHANG);
    if (r != 0) return r;
    long w = wait_for_children(pid, false, !(options & (WUNTRACED | WCONTINUED)));
    if (w != 0) return w;
  }
}

long wait_id(idtype_t type, id_t id, siginfo_t* info, int options) {
  test_cancel();
  auto call = [&](int o) {
    return raw_syscall(SYS_waitid, type, id, reinterpret_cast<long>(info), o, 0);
  };
  if (block_in_kernel() || (options & WNOHANG)) return after_kernel_call(call(options));
  for (;;) {
    if (info) info->si_pid = 0;
    long r = call(options | WNOHANG);
    // With WNOHANG and nothing to report, waitid gives 0 and si_pid 0.
    if (r != 0 || !info || info->si_pid != 0) return r;
    bool only_exits = !(options & (WSTOPPED | WCONTINUED));
    long w = type == P_PIDFD ? wait_for_children(id, true, only_exits)
                             : wait_for_children(type == P_PID ? static_cast<long>(id) : -1, false, only_exits);
    if (w != 0) return w;
  }
}

}  // namespace

extern "C" {

LOOMKIT_EXPORT pid_t waitpid(pid_t pid, int* status, int options) {
  return static_cast<pid_t>(as_libc(wait_child(pid, status, options, nullptr)));
}

LOOMKIT_EXPORT pid_t wait(int* status) { return static_cast<pid_t>(as_libc(wait_child(-1, status, 0, nullptr))); }

LOOMKIT_EXPORT pid_t wait3(int* status, int options, struct rusage* usage) {
  return static_cast<pid_t>(as_libc(wait_child(-1, status, options, usage)));
}

LOOMKIT_EXPORT pid_t wait4(pid_t pid, int* status, int options, struct rusage* usage) {
  return static_cast<pid_t>(as_libc(wait_child(pid, status, options, usage)));
}

LOOMKIT_EXPORT int waitid(idtype_t type, id_t id, siginfo_t* info, int options) {
  return static_cast<int>(as_libc(wait_id(type, id, info, options)));
}

}  // extern "C"

LOOMKIT_DEFINE_INTERNAL(wait4);
LOOMKIT_DEFINE_INTERNAL(waitid);
