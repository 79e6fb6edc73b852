// Probes that fork or exec: a test binary runs itself as a child
// (`--probe NAME`) under a time limit, the probe makes processes of its own
// and judges them, and prints "ok" when everything held. Probes wait for
// their children with a limit too and kill what outlives it, so nothing is
// left behind.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "child_process.h"

namespace probes {

// In a probe: report the failed condition (with the process, since probes
// fork) and fail.
#define CHECK_OR_FAIL(cond)                                                               \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "pid %d: %s:%d: %s\n", getpid(), __FILE__, __LINE__, #cond); \
      return false;                                                                       \
    }                                                                                     \
  } while (0)

inline double now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Busy in the program's own code, where a tick may preempt it.
inline void spin_for(double ms) {
  double end = now_ms() + ms;
  while (now_ms() < end) {
  }
}

// The child's status as waitpid gives it, or -1 when it outlived `limit_ms`
// (it is then killed and reaped). Polls, so that the caller's other threads
// keep running meanwhile (waitpid itself would stop them all).
inline int wait_for(pid_t pid, int limit_ms = 10'000) {
  double end = now_ms() + limit_ms;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -2;
    if (now_ms() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    usleep(200);
  }
}

inline bool exited_with(int status, int code) {
  return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

// Forks; the child runs `child` and ends with _exit(0) when it returns true,
// _exit(1) otherwise. Returns what the child ended with (see wait_for).
template <typename F>
int fork_and_wait(F child, int limit_ms = 10'000) {
  pid_t pid = fork();
  if (pid == 0) _exit(child() ? 0 : 1);
  if (pid < 0) return -3;
  return wait_for(pid, limit_ms);
}

struct Probe {
  const char* name;
  bool (*run)();
  const char* quantum_us;  // LOOMKIT_QUANTUM_US for the probe, or null
};

inline void PrintTo(const Probe& p, std::ostream* os) { *os << p.name; }

inline std::string& self_path() {
  static std::string path;
  return path;
}

// Runs the probe as a child of this binary; it must print "ok" and exit 0.
inline void expect_probe_passes(const Probe& p) {
  loomkit::support::ChildSpec spec;
  spec.argv = {self_path(), "--probe", p.name};
  if (p.quantum_us) spec.env.emplace_back("LOOMKIT_QUANTUM_US", p.quantum_us);
  spec.time_limit = std::chrono::seconds(60);
  auto r = loomkit::support::run_child(spec);
  EXPECT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "") << "\n"
                        << r.err;
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n") << r.err;
}

// main() of a probe binary: runs the named probe, or the tests.
template <std::size_t N>
int probe_main(int argc, char** argv, const Probe (&table)[N]) {
  if (argc == 3 && std::strcmp(argv[1], "--probe") == 0) {
    for (const Probe& p : table)
      if (std::strcmp(p.name, argv[2]) == 0) {
        if (!p.run()) return 1;
        std::fputs("ok\n", stdout);
        return 0;
      }
    return 2;
  }
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  self_path() = n > 0 ? std::string(buf, static_cast<size_t>(n)) : argv[0];
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace probes
