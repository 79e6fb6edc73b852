// Signal masks and pthread_kill per loomkit thread; thread names.
#include "loomkit.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The mask the kernel thread really has now, from /proc.
unsigned long kernel_blocked() {
  FILE* f = std::fopen("/proc/self/status", "r");
  char line[256];
  unsigned long mask = 0;
  // The mask is printed in hexadecimal after the seven characters of the label, and strtoul skips
  // the tab between them. If no line matches, the result stays 0, which reads as nothing blocked.
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "SigBlk:", 7) == 0) mask = std::strtoul(line + 7, nullptr, 16);
  std::fclose(f);
  return mask;
}

// Signal numbers start at 1 but mask bits at 0, so signal 10 is bit 9, 0x200.
unsigned long bit(int signo) { return 1ul << (signo - 1); }

// Returns 1 if SIGUSR1 was blocked both before and after the yield, else 2, so a mask lost across
// the switch shows up at the join.
void* block_usr1_and_yield(void*) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  bool blocked_here = kernel_blocked() & bit(SIGUSR1);
  pthread_yield();  // the main thread runs with its own mask meanwhile
  bool still_blocked = kernel_blocked() & bit(SIGUSR1);
  return reinterpret_cast<void*>(blocked_here && still_blocked ? 1 : 2);
}

TEST(SignalMask, EachThreadHasItsOwnAndNewThreadsInheritTheCreators) {
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, block_usr1_and_yield, nullptr), 0);
  // Runs the new thread up to its own yield, so the next check happens while that thread has
  // SIGUSR1 blocked.
  pthread_yield();
  EXPECT_FALSE(kernel_blocked() & bit(SIGUSR1)) << "the other thread's mask leaked into ours";
  void* r;
  pthread_join(t, &r);
  EXPECT_EQ(r, reinterpret_cast<void*>(1));

  // Second half: SIGUSR2 is blocked before the creation, so the new thread can only have it from
  // its creator.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR2);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, &old), 0);
  ASSERT_EQ(pthread_create(&t, nullptr, [](void*) -> void* {
    sigset_t mine;
    pthread_sigmask(SIG_BLOCK, nullptr, &mine);
    return reinterpret_cast<void*>(intptr_t{sigismember(&mine, SIGUSR2)});
  }, nullptr), 0);
  pthread_join(t, &r);
  EXPECT_EQ(r, reinterpret_cast<void*>(1));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The set must not be null here: without one, the first argument is not looked at.
  EXPECT_EQ(pthread_sigmask(12345, &set, nullptr), EINVAL);
}

TEST(SignalMask, LoomkitsTickCannotBeBlocked) {
  sigset_t all, old;
  sigfillset(&all);
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &all, &old), 0);
  // Shows that the full mask did reach the kernel, so the clear bit below is a real exception.
  EXPECT_TRUE(kernel_blocked() & bit(SIGUSR1));
  EXPECT_FALSE(kernel_blocked() & bit(SIGRTMIN + 6));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// As on the host, where the kernel drops them from every mask it is given.
TEST(SignalMask, SigkillAndSigstopAreNeverReportedBlocked) {
  using MaskCall = int (*)(int, const sigset_t*, sigset_t*);
  // sigprocmask returns -1 and sets errno, while pthread_sigmask returns the error itself; this
  // gives both the same convention.
  MaskCall by_sigprocmask = [](int how, const sigset_t* set, sigset_t* old) {
    return sigprocmask(how, set, old) == 0 ? 0 : errno;
  };
  struct Case {
    const char* what;
    MaskCall call;
    int how;
  };
  for (Case c : {Case{"pthread_sigmask SIG_BLOCK", pthread_sigmask, SIG_BLOCK},
                 Case{"pthread_sigmask SIG_SETMASK", pthread_sigmask, SIG_SETMASK},
                 Case{"sigprocmask SIG_BLOCK", by_sigprocmask, SIG_BLOCK}}) {
    sigset_t set, old, now;
    sigemptyset(&set);
    // SIGUSR1 is the control: it must be reported blocked, which proves the call took effect while
    // the other two were dropped.
    for (int s : {SIGKILL, SIGSTOP, SIGUSR1}) sigaddset(&set, s);
    ASSERT_EQ(c.call(c.how, &set, &old), 0) << c.what;
    ASSERT_EQ(c.call(SIG_BLOCK, nullptr, &now), 0) << c.what;
    EXPECT_EQ(sigismember(&now, SIGUSR1), 1) << c.what;
    EXPECT_EQ(sigismember(&now, SIGKILL), 0) << c.what;
    EXPECT_EQ(sigismember(&now, SIGSTOP), 0) << c.what;
    // Without this, SIGUSR1 would still be blocked in the next case and its control would prove
    // nothing.
    c.call(SIG_SETMASK, &old, nullptr);
  }
}

volatile pthread_t handled_on;
volatile sig_atomic_t handled;

void on_usr1(int) {
  handled_on = pthread_self();
  handled = handled + 1;
}

TEST(PthreadKill, TheHandlerRunsOnTheThreadTheSignalWasSentTo) {
  struct sigaction action {};
  action.sa_handler = on_usr1;
  sigaction(SIGUSR1, &action, nullptr);
  handled = 0;
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, [](void*) -> void* {
    pthread_yield();
    return nullptr;
  }, nullptr), 0);
  // The thread has not run yet, so the signal stays pending for it until the join below lets it
  // run.
  ASSERT_EQ(pthread_kill(t, SIGUSR1), 0);
  EXPECT_EQ(handled, 0) << "not before the thread runs";
  // Signal 0 only asks whether the thread exists; nothing is delivered, so the count stays at 0.
  EXPECT_EQ(pthread_kill(t, 0), 0);
  pthread_join(t, nullptr);
  EXPECT_EQ(handled, 1);
  EXPECT_TRUE(pthread_equal(handled_on, t));
  EXPECT_EQ(pthread_kill(t, 0), ESRCH);
  EXPECT_EQ(pthread_kill(pthread_self(), 999), EINVAL);
  // A signal to the calling thread is handled before pthread_kill returns, so the count is 2 on
  // the next line.
  ASSERT_EQ(pthread_kill(pthread_self(), SIGUSR1), 0);
  EXPECT_EQ(handled, 2);
  EXPECT_TRUE(pthread_equal(handled_on, pthread_self()));
  signal(SIGUSR1, SIG_DFL);
}

// A handler's write goes to the kernel as it is (no other thread can run
// until the handler returns), and the tick is stopped for it. The other
// threads need it again afterwards: here only a preemption lets the new
// thread run while the main one spins.
int handler_pipe[2];
volatile bool other_ran;

// Here the shared variable is a failure mark, not a count: it stays 0 if the write succeeds.
void write_from_handler(int) {
  if (write(handler_pipe[1], "x", 1) != 1) handled = -1;
}

TEST(SignalHandler, AWriteInAHandlerLeavesTheOthersTheirTimeSlices) {
  ASSERT_EQ(pipe(handler_pipe), 0);
  struct sigaction action {};
  action.sa_handler = write_from_handler;
  sigaction(SIGUSR1, &action, nullptr);
  handled = 0;
  other_ran = false;
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, [](void*) -> void* {
    other_ran = true;
    return nullptr;
  }, nullptr), 0);
  ASSERT_EQ(pthread_kill(pthread_self(), SIGUSR1), 0);
  timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  // The loop body makes no call that gives up the processor. The clock is read only on every
  // 4096th pass.
  for (long i = 1; !other_ran; ++i) {
    if (i % 4096) continue;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Only whole seconds are compared, so the wait ends after two to three seconds: from 10.9 it
    // stops at 13.0, from 10.0 also at 13.0.
    if (now.tv_sec - start.tv_sec > 2) break;
  }
  EXPECT_TRUE(other_ran) << "no preemption in 2 s after the handler's write";
  pthread_join(t, nullptr);
  char c;
  EXPECT_EQ(read(handler_pipe[0], &c, 1), 1);
  EXPECT_EQ(handled, 0);
  signal(SIGUSR1, SIG_DFL);
  close(handler_pipe[0]);
  close(handler_pipe[1]);
}

TEST(ThreadName, SetAndGet) {
  char name[16];
  ASSERT_EQ(pthread_setname_np(pthread_self(), "main-loop"), 0);
  ASSERT_EQ(pthread_getname_np(pthread_self(), name, sizeof name), 0);
  EXPECT_STREQ(name, "main-loop");
  // Linux names hold 15 characters and a terminating null; this one has 19. The refused call
  // leaves the old name, which needs 10 bytes and so does not fit in 4 either.
  EXPECT_EQ(pthread_setname_np(pthread_self(), "a name far too long"), ERANGE);
  EXPECT_EQ(pthread_getname_np(pthread_self(), name, 4), ERANGE);
}

}  // namespace
