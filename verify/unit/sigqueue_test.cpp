// pthread_sigqueue: the signal reaches the thread it was sent to, with its
// value and SI_QUEUE; real-time signals queue every instance, standard ones
// do not.
#include "loomkit.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace {

// Sends signals with values to loomkit threads and checks which thread handled them, in what order
// and how often. The handler adds one entry per delivery to a shared vector, which each test
// clears before sending and checks once the target has run. Handlers must be installed before the
// first send, because the default action of these signals ends the process. The first test also
// counts on a created thread not running until the main thread joins it.
struct Seen {
  pthread_t thread;
  int signo;
  int code;
  int value;
  pid_t pid;
};
std::vector<Seen> seen;

void record(int signo, siginfo_t* info, void*) {
  seen.push_back({pthread_self(), signo, info->si_code, info->si_value.sival_int, info->si_pid});
}

void handle(int signo) {
  struct sigaction action {};
  // SA_SIGINFO selects this three-argument handler; the value, code and sender's process id arrive
  // only through its siginfo_t.
  action.sa_sigaction = record;
  action.sa_flags = SA_SIGINFO;
  sigaction(signo, &action, nullptr);
}

void* yield_twice(void*) {
  pthread_yield();
  pthread_yield();
  return nullptr;
}

TEST(Sigqueue, TheSignalAndItsValueReachTheThreadItWasSentTo) {
  const int rt = SIGRTMIN + 2;
  handle(SIGUSR1);
  handle(rt);
  seen.clear();
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, yield_twice, nullptr), 0);
  ASSERT_EQ(pthread_sigqueue(t, rt, sigval{.sival_int = 1}), 0);
  ASSERT_EQ(pthread_sigqueue(t, rt, sigval{.sival_int = 2}), 0);
  ASSERT_EQ(pthread_sigqueue(t, SIGUSR1, sigval{.sival_int = 3}), 0);
  // SIGUSR1 is already pending with value 3, so this instance is dropped and 4 never shows up.
  ASSERT_EQ(pthread_sigqueue(t, SIGUSR1, sigval{.sival_int = 4}), 0);
  EXPECT_TRUE(seen.empty()) << "not before the thread runs";
  pthread_join(t, nullptr);
  ASSERT_EQ(seen.size(), 3u) << "both real-time instances, one of the standard signal";
  for (const Seen& s : seen) {
    EXPECT_TRUE(pthread_equal(s.thread, t));
    EXPECT_EQ(s.code, SI_QUEUE);
    EXPECT_EQ(s.pid, getpid());
  }
  std::vector<int> values;
  for (const Seen& s : seen) values.push_back(s.value);
  // Sent as 1, 2, 3 but seen as 3, 1, 2: SIGUSR1 has a lower number than rt, and the two rt
  // instances keep their sending order.
  EXPECT_EQ(values, (std::vector<int>{3, 1, 2})) << "the lower-numbered signal first, each with its value";

  seen.clear();
  ASSERT_EQ(pthread_sigqueue(pthread_self(), rt, sigval{.sival_int = 7}), 0);
  ASSERT_EQ(seen.size(), 1u) << "to itself: at once";
  EXPECT_EQ(seen[0].value, 7);
  EXPECT_TRUE(pthread_equal(seen[0].thread, pthread_self()));

  EXPECT_EQ(pthread_sigqueue(pthread_self(), 0, sigval{}), 0) << "signal 0 only checks";
  EXPECT_EQ(pthread_sigqueue(pthread_self(), 65, sigval{}), EINVAL);
  EXPECT_EQ(pthread_sigqueue(t, SIGUSR1, sigval{}), ESRCH) << "joined";
  signal(SIGUSR1, SIG_DFL);
  signal(rt, SIG_DFL);
}

TEST(Sigqueue, ASignalTheThreadBlocksWaitsUntilItUnblocksIt) {
  handle(SIGUSR2);
  seen.clear();
  // Static, like the flags below, so that the captureless lambda can use it.
  static sigset_t usr2;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  static volatile bool blocked, before_unblock;
  blocked = false;
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, [](void*) -> void* {
    pthread_sigmask(SIG_BLOCK, &usr2, nullptr);
    blocked = true;
    pthread_yield();
    // The main thread sends during the yield above, so an empty vector here shows that the block
    // held the signal back.
    before_unblock = seen.empty();
    pthread_sigmask(SIG_UNBLOCK, &usr2, nullptr);
    return nullptr;
  }, nullptr), 0);
  while (!blocked) pthread_yield();
  // Sent only once the flag is set, so the thread's mask is already in place.
  ASSERT_EQ(pthread_sigqueue(t, SIGUSR2, sigval{.sival_int = 9}), 0);
  pthread_join(t, nullptr);
  EXPECT_TRUE(before_unblock);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].value, 9);
  signal(SIGUSR2, SIG_DFL);
}

}  // namespace
