// fork + exec of one child in a process group of its own, with both output
// pipes drained by poll until the child has ended and the pipes are closed.
//
// Everything the child needs (argv, envp, the processor set, the descriptor
// of /dev/null) is prepared before fork, so that between fork and exec the
// child only makes async-signal-safe calls: several host threads may run
// children at once. Every descriptor we open is close-on-exec, so a child
// started by one thread never inherits the pipes of another.
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>

extern char** environ;

namespace loomkit::support {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What the child reports through the status pipe when it cannot exec.
struct StartFailure {
  int stage;  // index into kStageNames
  int error;  // errno
};
constexpr const char* kStageNames[] = {"setpgid", "sched_setaffinity",
                                       "dup2", "execve"};

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read_end, write_end;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end = Fd(fds[0]);
    write_end = Fd(fds[1]);
    return true;
  }
};

// A pseudo-terminal in raw mode: the master end for us, the other end for
// the child's standard output.
bool open_terminal(Pipe& p) {
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (master.get() < 0 || ::grantpt(master.get()) != 0 ||
      ::unlockpt(master.get()) != 0)
    return false;
  char name[128];
  if (::ptsname_r(master.get(), name, sizeof name) != 0) return false;
  Fd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (slave.get() < 0) return false;
  termios t;
  if (::tcgetattr(slave.get(), &t) != 0) return false;
  ::cfmakeraw(&t);
  if (::tcsetattr(slave.get(), TCSANOW, &t) != 0) return false;
  p.read_end = std::move(master);
  p.write_end = std::move(slave);
  return true;
}

// The parent's environment with the spec's removals and additions applied.
std::vector<std::string> child_environment(const ChildSpec& spec) {
  auto replaced = [&](std::string_view entry) {
    std::string_view name = entry.substr(0, entry.find('='));
    for (const auto& n : spec.unset_env)
      if (name == n) return true;
    for (const auto& [n, v] : spec.env)
      if (name == n) return true;
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e)
    if (!replaced(*e)) env.emplace_back(*e);
  for (const auto& [n, v] : spec.env) env.push_back(n + "=" + v);
  return env;
}

std::vector<char*> pointers_to(std::vector<std::string>& strings) {
  std::vector<char*> p;
  p.reserve(strings.size() + 1);
  for (auto& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

[[noreturn]] void child_fail(int status_fd, int stage) {
  StartFailure f{stage, errno};
  ssize_t ignored = ::write(status_fd, &f, sizeof f);
  (void)ignored;
  ::_exit(127);
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void exec_child(char* const* argv, char* const* envp,
                             const cpu_set_t* cpus, int null_fd, int out_fd,
                             int err_fd, int status_fd) {
  if (::setpgid(0, 0) != 0) child_fail(status_fd, 0);
  if (cpus && ::sched_setaffinity(0, sizeof *cpus, cpus) != 0)
    child_fail(status_fd, 1);
  if (::dup2(null_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0)
    child_fail(status_fd, 2);
  // Give the child the plain signal state a shell would: nothing blocked,
  // nothing ignored (the host thread that forked may block or ignore some).
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
  ::execve(argv[0], argv, envp);
  child_fail(status_fd, 3);
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

// True once the child has ended, without reaping it: its pid (and so its
// process group id) stays reserved until waitpid.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info,
               WEXITED | WNOHANG | WNOWAIT) != 0)
    return errno == ECHILD;
  return info.si_pid == pid;
}

void kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);  // in case it never made its own group
}

// The children being run, for end_all_children: a fixed table that a
// signal handler can walk without locks. 0 marks a free slot.
constexpr int max_live_children = 256;
std::atomic<pid_t> live_children[max_live_children];

// Registers a started child; returns its slot (-1 when the table is full:
// the child then runs unlisted).
int remember_child(pid_t pid) {
  for (int i = 0; i < max_live_children; ++i) {
    pid_t free_slot = 0;
    if (live_children[i].compare_exchange_strong(free_slot, pid)) return i;
  }
  return -1;
}

void forget_child(int slot) {
  if (slot >= 0) live_children[slot].store(0);
}

milliseconds since(Clock::time_point t0) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - t0);
}

}  // namespace

ChildResult run_child(const ChildSpec& spec) {
  ChildResult r;
  if (spec.argv.empty()) {
    r.start_failed = true;
    r.err = "run_child: empty argv";
    return r;
  }

  std::vector<std::string> args = spec.argv;
  std::vector<std::string> env = child_environment(spec);
  std::vector<char*> argv = pointers_to(args);
  std::vector<char*> envp = pointers_to(env);
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  for (int c : spec.cpus) {
    if (c < 0 || c >= CPU_SETSIZE) {
      r.start_failed = true;
      r.err = "run_child: no such processor " + std::to_string(c);
      return r;
    }
    CPU_SET(c, &cpus);
  }

  Pipe out, err, status;
  Fd null_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const bool out_ok = spec.stdout_terminal ? open_terminal(out) : out.open();
  if (!out_ok || !err.open() || !status.open() || null_fd.get() < 0) {
    r.start_failed = true;
    r.err = std::string("run_child: ") + std::strerror(errno);
    return r;
  }

  const auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid < 0) {
    r.start_failed = true;
    r.err = std::string("run_child: fork: ") + std::strerror(errno);
    return r;
  }
  if (pid == 0)
    exec_child(argv.data(), envp.data(), spec.cpus.empty() ? nullptr : &cpus,
               null_fd.get(), out.write_end.get(), err.write_end.get(),
               status.write_end.get());

  ::setpgid(pid, pid);  // also from here, so the group exists before any kill
  const int slot = remember_child(pid);
  out.write_end.reset();
  err.write_end.reset();
  status.write_end.reset();
  null_fd.reset();

  // The status pipe closes at exec (close-on-exec) or carries the failure.
  StartFailure failure{};
  ssize_t got;
  do {
    got = ::read(status.read_end.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    forget_child(slot);
    int ws;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    r.start_failed = true;
    const char* stage = failure.stage >= 0 && failure.stage < 4
                            ? kStageNames[failure.stage]
                            : "exec";
    r.err = "run_child: " + std::string(stage) + " " +
            spec.argv[0] + ": " + std::strerror(failure.error);
    r.elapsed = since(t0);
    return r;
  }

  Fd pidfd(open_pidfd(pid));
  bool out_open = true, err_open = true, ended = false;
  auto last_output = t0;
  std::optional<Clock::time_point> drain_deadline;
  char buf[65536];

  for (;;) {
    if (!ended && has_ended(pid)) {
      ended = true;
      // Whatever the child left behind in its group goes with it, so that
      // nothing keeps the pipes open after the child itself is gone.
      kill_group(pid);
    }
    if (ended && !out_open && !err_open) break;

    const auto now = Clock::now();
    if (!ended && !r.timed_out && !r.went_silent) {
      if (now - t0 >= spec.time_limit) {
        r.timed_out = true;
        kill_group(pid);
      } else if (spec.silence_limit && now - last_output >= *spec.silence_limit) {
        r.went_silent = true;
        kill_group(pid);
      }
    }

    // Wake for the next limit, for the child's end (pidfd), or every 20 ms
    // when the kernel gives no pidfd.
    auto wait_for = milliseconds(20);
    if (!ended && !r.timed_out && !r.went_silent) {
      auto until = spec.time_limit - std::chrono::duration_cast<milliseconds>(now - t0);
      if (spec.silence_limit)
        until = std::min(until, *spec.silence_limit -
                                    std::chrono::duration_cast<milliseconds>(
                                        now - last_output));
      until = std::max(until, milliseconds(1));
      wait_for = pidfd.get() >= 0 ? until : std::min(wait_for, until);
    } else if (ended) {
      // Only the pipes remain and the group has been killed, so EOF is near;
      // a descendant that left the group may hold them, though: give up on
      // it after a while.
      if (!drain_deadline) drain_deadline = now + milliseconds(2000);
      if (now >= *drain_deadline) break;
      wait_for = milliseconds(100);
    }

    pollfd fds[3];
    int n = 0, out_i = -1, err_i = -1;
    if (out_open) fds[out_i = n++] = {out.read_end.get(), POLLIN, 0};
    if (err_open) fds[err_i = n++] = {err.read_end.get(), POLLIN, 0};
    if (!ended && pidfd.get() >= 0) fds[n++] = {pidfd.get(), POLLIN, 0};
    int ready = ::poll(fds, static_cast<nfds_t>(n),
                       static_cast<int>(wait_for.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      kill_group(pid);
      break;
    }

    auto drain = [&](int i, Fd& fd, bool& open, bool is_out) {
      if (i < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t k = ::read(fd.get(), buf, sizeof buf);
      if (k < 0 && errno == EINTR) return;
      // A terminal's master end reads EIO, not EOF, once the other end is
      // closed everywhere.
      if (k <= 0) {
        open = false;
        fd.reset();
        return;
      }
      std::string piece(buf, static_cast<size_t>(k));
      if (is_out) {
        last_output = Clock::now();
        r.out += piece;
        r.out_timeline.emplace_back(since(t0), std::move(piece));
      } else {
        r.err += piece;
      }
    };
    drain(out_i, out.read_end, out_open, true);
    drain(err_i, err.read_end, err_open, false);
  }

  // Forgotten before it is reaped: until then its pid cannot be reused.
  forget_child(slot);
  int ws = 0;
  pid_t w;
  while ((w = ::waitpid(pid, &ws, 0)) < 0 && errno == EINTR) {
  }
  r.elapsed = since(t0);
  if (w != pid) {
    r.err += "run_child: the child's status was lost (reaped elsewhere)\n";
  } else if (WIFEXITED(ws)) {
    r.exited = true;
    r.exit_status = WEXITSTATUS(ws);
  } else if (WIFSIGNALED(ws)) {
    r.signal = WTERMSIG(ws);
  }
  return r;
}

void end_all_children() {
  for (auto& slot : live_children) {
    pid_t pid = slot.load();
    if (pid > 0) kill_group(pid);
  }
}

namespace {

void end_children_and_die(int sig) {
  end_all_children();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

void end_children_with_caller() {
  struct sigaction sa {};
  sa.sa_handler = end_children_and_die;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace loomkit::support
