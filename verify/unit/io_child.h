// Helpers of the I/O tests. Each test body runs in a child process (this
// binary again, filtered to the one test) with a time limit, so a call that
// blocks the whole process shows as a failure instead of hanging the run.
// The child is a process of its own, not a fork, so that it has loomkit's
// timer and everything else a program starts with.
#pragma once

#include "loomkit.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "child_process.h"
#include "base/stats.h"

namespace io_test {

constexpr const char* child_mark = "LOOMKIT_IO_TEST_CHILD";

inline std::string self_path() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

template <class Body>
void in_child(Body body, unsigned time_limit_s = 20) {
  if (std::getenv(child_mark)) {
    signal(SIGPIPE, SIG_IGN);
    body();
    return;
  }
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  loomkit::support::ChildSpec spec;
  spec.argv = {self_path(), std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()};
  spec.env = {{child_mark, "1"}};
  spec.time_limit = std::chrono::seconds(time_limit_s);
  auto r = loomkit::support::run_child(spec);
  ASSERT_FALSE(r.start_failed) << r.err;
  EXPECT_FALSE(r.timed_out) << "stuck: the child outlived its limit of " << time_limit_s << " s\n"
                            << r.out << r.err;
  EXPECT_TRUE(r.exited) << "the child died of signal " << r.signal << "\n" << r.out << r.err;
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
}

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (pipe(fds) == 0) r = fds[0], w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
  }
};

inline loomkit_stats stats_now() {
  loomkit_stats s;
  loomkit_get_stats(&s);
  return s;
}

inline double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// A thread that counts while the test's threads wait: proof that the
// process was not blocked.
struct Counter {
  volatile bool stop = false;
  volatile long count = 0;
  pthread_t thread{};

  static void* run(void* self) {
    auto c = static_cast<Counter*>(self);
    while (!c->stop) {
      c->count = c->count + 1;
      if (c->count % 64 == 0) pthread_yield();
    }
    return nullptr;
  }
  void start() { pthread_create(&thread, nullptr, run, this); }
  void finish() {
    stop = true;
    pthread_join(thread, nullptr);
  }
};

inline const char* backend_asked() {
  const char* b = std::getenv("LOOMKIT_IO");
  return b ? b : "auto";
}

inline bool on_ring() { return std::strcmp(backend_asked(), "poll") != 0; }

}  // namespace io_test
