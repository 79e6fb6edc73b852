// Blocking system calls made with the program's own syscall instruction
// (read, nanosleep, poll, io_getevents): each parks only its thread, as the
// C library's function of the same name does under loomkit, while another
// thread of the process computes. Each row runs in a child with a time
// limit (io_child.h): a call that stops the whole process shows as a
// failure. With preemption on the trap goes on by itself, at the tick that
// finds the first raw read in the kernel; off, it is asked for.
#include "loomkit.h"

#include <fcntl.h>
#include <linux/aio_abi.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>

#include "io_child.h"

namespace {

long raw6(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
  long r;
  register long r10 asm("r10") = d;
  register long r8 asm("r8") = e;
  register long r9 asm("r9") = f;
  asm volatile("syscall"
               : "=a"(r)
               : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
               : "rcx", "r11", "memory");
  return r;
}

template <typename P>
long arg(P* p) {
  return reinterpret_cast<long>(p);
}

double seconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The other thread's work while one waits in a raw call: it computes (no
// call of loomkit's) for `ms`, yielding between slices, then acts.
std::atomic<long> work_done{0};
void compute_for(double ms) {
  double end = seconds() + ms / 1000.0;
  while (seconds() < end) {
    volatile long x = 0;
    for (int i = 0; i < 20000; ++i) x = x + i;
    ++work_done;
    sched_yield();
  }
}

// Runs `wait` in a new thread, the calling thread computing meanwhile and
// then doing `act`; returns the work done while the waiter was in its call.
struct Waiter {
  std::function<void()> wait;
  std::atomic<bool> started{false}, done{false};
  long work_at_start = 0, work_at_end = 0;
  static void* run(void* p) {
    auto w = static_cast<Waiter*>(p);
    w->work_at_start = work_done;
    w->started = true;
    w->wait();
    w->work_at_end = work_done;
    w->done = true;
    return nullptr;
  }
};

long run_beside(std::function<void()> wait, double compute_ms, std::function<void()> act) {
  Waiter w;
  w.wait = std::move(wait);
  pthread_t t;
  if (pthread_create(&t, nullptr, Waiter::run, &w) != 0) return -1;
  while (!w.started) sched_yield();
  compute_for(compute_ms);
  act();
  while (!w.done) sched_yield();
  pthread_join(t, nullptr);
  return w.work_at_end - w.work_at_start;
}

void raw_read_of_a_pipe() {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  long got = 0;
  char c = 0;
  long work = run_beside([&] { got = raw6(SYS_read, p[0], arg(&c), 1); }, 50,
                         [&] { ASSERT_EQ(write(p[1], "x", 1), 1); });
  EXPECT_EQ(got, 1);
  EXPECT_EQ(c, 'x');
  EXPECT_GT(work, 0) << "the other thread did not run while the read waited";
  // The kernel's convention: -errno, errno untouched.
  errno = 1234;
  EXPECT_EQ(raw6(SYS_read, p[1] + 100, arg(&c), 1), -EBADF);
  EXPECT_EQ(errno, 1234);
  close(p[0]);
  close(p[1]);
}

void raw_nanosleep() {
  timespec ts{0, 100'000'000};
  long r = -1;
  double slept = 0;
  long work = run_beside(
      [&] {
        double t0 = seconds();
        r = raw6(SYS_nanosleep, arg(&ts), 0);
        slept = seconds() - t0;
      },
      10, [] {});
  EXPECT_EQ(r, 0);
  EXPECT_GE(slept, 0.099);
  EXPECT_GT(work, 0) << "the other thread did not run while the sleep lasted";
}

void raw_poll_of_a_pipe() {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pollfd fd{p[0], POLLIN, 0};
  long r = -1;
  long work = run_beside([&] { r = raw6(SYS_poll, arg(&fd), 1, 10'000); }, 50,
                         [&] { ASSERT_EQ(write(p[1], "x", 1), 1); });
  EXPECT_EQ(r, 1);
  EXPECT_EQ(fd.revents, POLLIN);
  EXPECT_GT(work, 0) << "the other thread did not run while the poll waited";
  close(p[0]);
  close(p[1]);
}

// A read of a file (complete at submission) and a poll of a pipe (complete
// when the other thread writes to it), reaped together; then a wait that
// only its time-out ends.
void raw_io_getevents() {
  aio_context_t ctx = 0;
  ASSERT_EQ(raw6(SYS_io_setup, 8, arg(&ctx)), 0);
  char path[] = "/tmp/raw_blocking_XXXXXX";
  int file = mkstemp(path);
  ASSERT_GE(file, 0);
  unlink(path);
  char data[4096];
  std::memset(data, 'd', sizeof data);
  ASSERT_EQ(write(file, data, sizeof data), static_cast<ssize_t>(sizeof data));
  int p[2];
  ASSERT_EQ(pipe(p), 0);

  char back[4096] = {};
  iocb read_cb{}, poll_cb{};
  read_cb.aio_fildes = static_cast<unsigned>(file);
  read_cb.aio_lio_opcode = IOCB_CMD_PREAD;
  read_cb.aio_buf = reinterpret_cast<std::uint64_t>(back);
  read_cb.aio_nbytes = sizeof back;
  read_cb.aio_data = 1;
  poll_cb.aio_fildes = static_cast<unsigned>(p[0]);
  poll_cb.aio_lio_opcode = IOCB_CMD_POLL;
  poll_cb.aio_buf = POLLIN;
  poll_cb.aio_data = 2;
  iocb* cbs[] = {&read_cb, &poll_cb};
  io_event ev[2] = {};
  long got = -1;
  long work = run_beside(
      [&] {
        ASSERT_EQ(raw6(SYS_io_submit, static_cast<long>(ctx), 2, arg(cbs)), 2);
        timespec limit{10, 0};
        got = raw6(SYS_io_getevents, static_cast<long>(ctx), 2, 2, arg(ev), arg(&limit));
      },
      50, [&] { ASSERT_EQ(write(p[1], "x", 1), 1); });
  ASSERT_EQ(got, 2);
  for (const io_event& e : ev) {
    if (e.data == 1) {
      EXPECT_EQ(e.res, static_cast<long>(sizeof back));
      EXPECT_EQ(std::memcmp(back, data, sizeof back), 0);
    } else {
      EXPECT_EQ(e.data, 2u);
      EXPECT_TRUE(e.res & POLLIN);
    }
  }
  EXPECT_GT(work, 0) << "the other thread did not run while io_getevents waited";

  long none = -1;
  double waited = 0;
  work = run_beside(
      [&] {
        timespec limit{0, 100'000'000};
        double t0 = seconds();
        none = raw6(SYS_io_getevents, static_cast<long>(ctx), 1, 1, arg(ev), arg(&limit));
        waited = seconds() - t0;
      },
      10, [] {});
  EXPECT_EQ(none, 0);
  EXPECT_GE(waited, 0.099);
  EXPECT_GT(work, 0) << "the other thread did not run while io_getevents timed out";
  raw6(SYS_io_destroy, static_cast<long>(ctx));
  close(file);
  close(p[0]);
  close(p[1]);
}

TEST(RawBlockingCalls, ParkOnlyTheirThread) {
#ifdef RAW_CALLS_UNTRAPPED
  GTEST_SKIP() << "raw calls are not trapped under a sanitizer";
#endif
  struct Case {
    std::string quantum, raw_calls;
  } cases[] = {{"2000", "auto"}, {"0", "on"}};
  for (const Case& c : cases) {
    SCOPED_TRACE("LOOMKIT_QUANTUM_US=" + c.quantum + " LOOMKIT_RAW_CALLS=" + c.raw_calls);
    // The child runs this loop too: only the case it was started for.
    const char* given = std::getenv("LOOMKIT_QUANTUM_US");
    if (std::getenv(io_test::child_mark) && (!given || given != c.quantum)) continue;
    setenv("LOOMKIT_QUANTUM_US", c.quantum.c_str(), 1);
    setenv("LOOMKIT_RAW_CALLS", c.raw_calls.c_str(), 1);
    io_test::in_child([] {
      loomkit_stats before = io_test::stats_now();
      // The read first: with `auto` the tick that finds it waiting in the
      // kernel turns the trap on.
      struct Scenario {
        const char* name;
        void (*run)();
      } scenarios[] = {{"read", raw_read_of_a_pipe},
                       {"nanosleep", raw_nanosleep},
                       {"poll", raw_poll_of_a_pipe},
                       {"io_getevents", raw_io_getevents}};
      for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.name);
        s.run();
      }
      EXPECT_GE(io_test::stats_now().raw_calls_served - before.raw_calls_served, 5u);
    });
  }
  unsetenv("LOOMKIT_QUANTUM_US");
  unsetenv("LOOMKIT_RAW_CALLS");
}

std::atomic<bool> stop_yielding{false};
void* keep_yielding(void*) {
  while (!stop_yielding) sched_yield();
  return nullptr;
}

// Each served call's result in the kernel's form (-errno, errno untouched),
// with its arguments where the kernel has them: a call whose arguments were
// unpacked in the wrong order, or whose C library result was not turned
// back, gives another error. Another thread stays ready, so loomkit's own
// path, not the call as it is, serves them.
TEST(RawBlockingCalls, ReturnAsTheKernelDoes) {
#ifdef RAW_CALLS_UNTRAPPED
  GTEST_SKIP() << "raw calls are not trapped under a sanitizer";
#endif
  setenv("LOOMKIT_QUANTUM_US", "0", 1);
  setenv("LOOMKIT_RAW_CALLS", "on", 1);
  io_test::in_child([] {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, keep_yielding, nullptr), 0);
    char b[8];
    pollfd fd{p[0], POLLIN, 0};
    timespec bad{0, -1};
    epoll_event ev;
    siginfo_t info;
    struct {
      const char* call;
      std::function<long()> make;
      long expected;
    } cases[] = {
        {"read", [&] { return raw6(SYS_read, p[1] + 100, arg(b), 1); }, -EBADF},
        {"write", [&] { return raw6(SYS_write, p[1] + 100, arg(b), 1); }, -EBADF},
        {"pread64", [&] { return raw6(SYS_pread64, p[0], arg(b), 1, 0); }, -ESPIPE},
        {"pwrite64", [&] { return raw6(SYS_pwrite64, p[1], arg(b), 1, 0); }, -ESPIPE},
        {"recvfrom", [&] { return raw6(SYS_recvfrom, p[0], arg(b), 1, 0, 0, 0); }, -ENOTSOCK},
        {"accept4", [&] { return raw6(SYS_accept4, p[0], 0, 0, 0); }, -ENOTSOCK},
        {"connect", [&] { return raw6(SYS_connect, p[0], arg(b), 2); }, -ENOTSOCK},
        {"poll", [&] { return raw6(SYS_poll, arg(&fd), 1, 0); }, 0},
        {"ppoll", [&] { return raw6(SYS_ppoll, arg(&fd), 1, arg(&bad), 0, 8); }, -EINVAL},
        {"epoll_wait", [&] { return raw6(SYS_epoll_wait, p[0], arg(&ev), 1, 0); }, -EINVAL},
        {"nanosleep", [&] { return raw6(SYS_nanosleep, arg(&bad), 0); }, -EINVAL},
        {"clock_nanosleep", [&] { return raw6(SYS_clock_nanosleep, CLOCK_MONOTONIC, 0, arg(&bad), 0); },
         -EINVAL},
        {"wait4", [&] { return raw6(SYS_wait4, -1, 0, 0, 0); }, -ECHILD},
        {"waitid", [&] { return raw6(SYS_waitid, P_ALL, 0, arg(&info), WEXITED, 0); }, -ECHILD},
        {"io_getevents", [&] { return raw6(SYS_io_getevents, 0, 1, 1, arg(b), 0); }, -EINVAL},
    };
    loomkit_stats before = io_test::stats_now();
    for (auto& c : cases) {
      SCOPED_TRACE(c.call);
      errno = 1234;
      EXPECT_EQ(c.make(), c.expected);
      EXPECT_EQ(errno, 1234);
    }
    EXPECT_GE(io_test::stats_now().raw_calls_served - before.raw_calls_served, std::size(cases));
    stop_yielding = true;
    pthread_join(t, nullptr);
  });
  unsetenv("LOOMKIT_QUANTUM_US");
  unsetenv("LOOMKIT_RAW_CALLS");
}

struct CancelCase {
  int p[2];
  std::atomic<long> read_result{0};
  std::atomic<bool> read_returned{false};
};

void* read_then_test_cancel(void* data) {
  auto c = static_cast<CancelCase*>(data);
  char b;
  c->read_result = raw6(SYS_read, c->p[0], arg(&b), 1);
  c->read_returned = true;
  pthread_testcancel();
  return nullptr;
}

// A raw call is no cancellation point: a cancel that comes while it waits
// leaves it waiting (it is not unwound out of the trap) and acts at the next
// cancellation point, once the call has returned its data.
TEST(RawBlockingCalls, ACancelWaitsForTheNextCancellationPoint) {
#ifdef RAW_CALLS_UNTRAPPED
  GTEST_SKIP() << "raw calls are not trapped under a sanitizer";
#endif
  setenv("LOOMKIT_QUANTUM_US", "0", 1);
  setenv("LOOMKIT_RAW_CALLS", "on", 1);
  io_test::in_child([] {
    CancelCase c;
    ASSERT_EQ(pipe(c.p), 0);
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, read_then_test_cancel, &c), 0);
    usleep(20'000);
    ASSERT_EQ(pthread_cancel(t), 0);
    usleep(20'000);
    EXPECT_FALSE(c.read_returned) << "the cancel ended the raw read";
    ASSERT_EQ(write(c.p[1], "x", 1), 1);
    void* result = nullptr;
    ASSERT_EQ(pthread_join(t, &result), 0);
    EXPECT_EQ(result, PTHREAD_CANCELED);
    EXPECT_TRUE(c.read_returned) << "the raw read was a cancellation point";
    EXPECT_EQ(c.read_result, 1);
  });
  unsetenv("LOOMKIT_QUANTUM_US");
  unsetenv("LOOMKIT_RAW_CALLS");
}

}  // namespace
