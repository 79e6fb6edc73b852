// Processor time per loomkit thread (CLOCK_THREAD_CPUTIME_ID,
// pthread_getcpuclockid), and clock_nanosleep's answer for every kind of
// clock. The kernel's clock of the whole process is the yardstick: the
// threads' times must add up to it.
#include "loomkit.h"

#include <semaphore.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include <vector>

namespace {

std::int64_t read_ns(clockid_t clock) {
  timespec ts;
  if (clock_gettime(clock, &ts) != 0) return -1;
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

std::int64_t process_cpu() { return read_ns(CLOCK_PROCESS_CPUTIME_ID); }
std::int64_t own_cpu() { return read_ns(CLOCK_THREAD_CPUTIME_ID); }

// Spins in the program's own code, where a tick can preempt it, and reads
// the clock now and then (a tick that lands inside the C library or loomkit
// waits for a safe point).
void burn_process_cpu(std::int64_t ns) {
  volatile std::uint64_t x = 1;
  for (std::int64_t end = process_cpu() + ns; process_cpu() < end;)
    for (int i = 0; i < 20000; ++i) x = x * 6364136223846793005u + 1;
}

constexpr std::int64_t ms = 1'000'000;

struct Burner {
  std::int64_t burn;
  std::int64_t own_delta = -1;
};

void* burn_and_measure(void* arg) {
  auto b = static_cast<Burner*>(arg);
  std::int64_t start = own_cpu();
  burn_process_cpu(b->burn);
  b->own_delta = own_cpu() - start;
  return nullptr;
}

TEST(CpuClock, AThreadIsChargedOnlyWhileItRuns) {
  Burner a{50 * ms};
  std::int64_t main_before = own_cpu(), process_before = process_cpu();
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, burn_and_measure, &a), 0);
  ASSERT_EQ(pthread_join(t, nullptr), 0);
  std::int64_t main_delta = own_cpu() - main_before, process_delta = process_cpu() - process_before;
  EXPECT_GE(a.own_delta, 49 * ms);
  EXPECT_LE(a.own_delta, process_delta);
  EXPECT_LT(main_delta, 10 * ms) << "the initial thread was parked in pthread_join meanwhile";
  EXPECT_NEAR(static_cast<double>(a.own_delta + main_delta), static_cast<double>(process_delta),
              2.0 * ms);
}

// The clock a program makes from a thread's id, as the kernel shapes
// thread CPU clocks (~tid << 3 | sched | per-thread), is that thread's: for
// a worker's id and for the initial thread's, which is the kernel thread's
// own (its kernel clock would count every thread's time).
clockid_t clock_from_tid(pid_t tid) { return static_cast<clockid_t>(~static_cast<unsigned>(tid) << 3 | 6); }

TEST(CpuClock, AClockMadeFromAThreadsIdIsThatThreadsClock) {
  clockid_t unused;
  ASSERT_EQ(pthread_getcpuclockid(pthread_self(), &unused), 0);  // accounting on
  static std::int64_t worker_by_id = -1, worker_own = -1;
  clockid_t main_clock = clock_from_tid(gettid());
  std::int64_t main_before = read_ns(main_clock), process_before = process_cpu();
  ASSERT_GE(main_before, 0) << std::strerror(errno);
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, [](void*) -> void* {
    clockid_t mine = clock_from_tid(gettid());
    std::int64_t by_id = read_ns(mine), own = own_cpu();
    burn_process_cpu(40 * ms);
    worker_by_id = read_ns(mine) - by_id;
    worker_own = own_cpu() - own;
    return nullptr;
  }, nullptr), 0);
  ASSERT_EQ(pthread_join(t, nullptr), 0);
  std::int64_t main_delta = read_ns(main_clock) - main_before;
  EXPECT_GE(process_cpu() - process_before, 39 * ms);
  EXPECT_LT(main_delta, 10 * ms) << "the initial thread was parked in pthread_join meanwhile";
  EXPECT_NEAR(static_cast<double>(worker_by_id), static_cast<double>(worker_own), 2.0 * ms);
  EXPECT_GE(worker_by_id, 39 * ms);
}

TEST(CpuClock, PreemptedThreadsShareTheProcessorsTimeBetweenThem) {
  Burner a{100 * ms}, b{100 * ms};
  std::int64_t process_before = process_cpu();
  pthread_t ta, tb;
  ASSERT_EQ(pthread_create(&ta, nullptr, burn_and_measure, &a), 0);
  ASSERT_EQ(pthread_create(&tb, nullptr, burn_and_measure, &b), 0);
  pthread_join(ta, nullptr);
  pthread_join(tb, nullptr);
  std::int64_t process_delta = process_cpu() - process_before;
  // Both spin until the process has used 100 ms from when each started, in
  // turns: each got a real share, and the shares add up to the whole.
  EXPECT_GE(a.own_delta, 20 * ms);
  EXPECT_GE(b.own_delta, 20 * ms);
  EXPECT_LE(a.own_delta + b.own_delta, process_delta);
  EXPECT_GE(a.own_delta + b.own_delta, process_delta - 10 * ms);
}

// While every thread sleeps the process uses no processor: that time is
// nobody's, even for the thread that was the last to run before it.
TEST(CpuClock, TimeWhenEveryoneSleepsIsNobodys) {
  static std::int64_t sleeper_delta, worker_delta;
  static sem_t burnt;
  sem_init(&burnt, 0, 0);
  clockid_t unused;
  ASSERT_EQ(pthread_getcpuclockid(pthread_self(), &unused), 0);  // accounting on
  pthread_t sleeper, worker;
  ASSERT_EQ(pthread_create(&sleeper, nullptr, [](void*) -> void* {
    std::int64_t start = own_cpu();
    sem_wait(&burnt);  // the worker burns, then sleeps for long
    usleep(30'000);    // the last to run: the process idles from here
    sleeper_delta = own_cpu() - start;
    return nullptr;
  }, nullptr), 0);
  ASSERT_EQ(pthread_create(&worker, nullptr, [](void*) -> void* {
    std::int64_t start = own_cpu();
    burn_process_cpu(10 * ms);
    sem_post(&burnt);
    usleep(60'000);
    worker_delta = own_cpu() - start;
    return nullptr;
  }, nullptr), 0);
  pthread_join(sleeper, nullptr);
  pthread_join(worker, nullptr);
  EXPECT_LT(sleeper_delta, 3 * ms);
  EXPECT_GE(worker_delta, 9 * ms);
}

TEST(CpuClock, AnotherThreadsClockStandsStillWhileItIsParkedAndEndsWithIt) {
  static pthread_mutex_t gate = PTHREAD_MUTEX_INITIALIZER;
  clockid_t theirs, mine;
  // Accounting starts with the first ask: ask before the other thread runs.
  ASSERT_EQ(pthread_getcpuclockid(pthread_self(), &mine), 0);
  pthread_mutex_lock(&gate);
  pthread_t t;
  static volatile bool burnt;
  burnt = false;
  ASSERT_EQ(pthread_create(&t, nullptr, [](void*) -> void* {
    burn_process_cpu(5 * ms);
    burnt = true;
    pthread_mutex_lock(&gate);  // parks here
    pthread_mutex_unlock(&gate);
    return nullptr;
  }, nullptr), 0);
  while (!burnt) pthread_yield();  // it may be preempted while it burns
  pthread_yield();                 // and now it parks
  ASSERT_EQ(pthread_getcpuclockid(t, &theirs), 0);
  EXPECT_NE(theirs, mine);
  std::int64_t before = read_ns(theirs);
  EXPECT_GE(before, 4 * ms) << "main " << read_ns(mine) << " process " << process_cpu();
  burn_process_cpu(20 * ms);
  EXPECT_EQ(read_ns(theirs), before) << "a parked thread uses no processor time";
  std::int64_t by_id = read_ns(mine), by_name = own_cpu();
  EXPECT_GE(by_name, by_id);
  EXPECT_LT(by_name - by_id, 1 * ms) << "pthread_getcpuclockid(self) is CLOCK_THREAD_CPUTIME_ID";
  timespec res{};
  EXPECT_EQ(clock_getres(theirs, &res), 0);
  EXPECT_EQ(res.tv_sec, 0);
  EXPECT_EQ(res.tv_nsec, 1);

  pthread_mutex_unlock(&gate);
  pthread_yield();  // it ends; not joined yet
  clockid_t unused;
  EXPECT_EQ(pthread_getcpuclockid(t, &unused), ESRCH) << "as the host answers for an ended thread";
  errno = 0;
  EXPECT_EQ(clock_gettime(theirs, &res), -1);
  EXPECT_EQ(errno, EINVAL);
  pthread_join(t, nullptr);
  // The slot may be reused at once; the old clock still names nobody.
  ASSERT_EQ(pthread_create(&t, nullptr, [](void*) -> void* { return nullptr; }, nullptr), 0);
  errno = 0;
  EXPECT_EQ(clock_gettime(theirs, &res), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(clock_getres(theirs, &res), -1);
  pthread_join(t, nullptr);
  EXPECT_EQ(pthread_getcpuclockid(t, &unused), ESRCH);
}

// The times live in a table by slot that grows as threads are made.
TEST(CpuClock, ThreadsMadeAfterTheFirstAskHaveClocksToo) {
  clockid_t unused;
  ASSERT_EQ(pthread_getcpuclockid(pthread_self(), &unused), 0);  // accounting on
  static pthread_mutex_t gate = PTHREAD_MUTEX_INITIALIZER;
  static std::int64_t process_at_start;
  process_at_start = process_cpu();
  pthread_mutex_lock(&gate);
  constexpr int count = 2500;  // alive together: as many slots
  std::vector<pthread_t> threads(count);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setguardsize(&attr, 0);
  for (pthread_t& t : threads)
    ASSERT_EQ(pthread_create(&t, &attr, [](void*) -> void* {
      std::int64_t before = own_cpu();
      pthread_mutex_lock(&gate);
      pthread_mutex_unlock(&gate);
      std::int64_t after = own_cpu();
      bool sane = before >= 0 && after >= before && after - before <= process_cpu() - process_at_start;
      return reinterpret_cast<void*>(intptr_t{sane});
    }, nullptr), 0);
  pthread_yield();  // every one parks on the gate
  clockid_t last;
  ASSERT_EQ(pthread_getcpuclockid(threads.back(), &last), 0);
  EXPECT_GE(read_ns(last), 0);
  pthread_mutex_unlock(&gate);
  int sane = 0;
  for (pthread_t t : threads) {
    void* r;
    pthread_join(t, &r);
    sane += r != nullptr;
  }
  EXPECT_EQ(sane, count);
  pthread_attr_destroy(&attr);
}

TEST(CpuClock, OtherClocksGiveTheHostsAnswers) {
  timespec ts;
  EXPECT_EQ(clock_gettime(CLOCK_MONOTONIC, &ts), 0);
  EXPECT_EQ(clock_gettime(CLOCK_REALTIME, &ts), 0);
  EXPECT_GT(ts.tv_sec, 1'600'000'000);
  errno = 0;
  EXPECT_EQ(clock_gettime(99, &ts), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(clock_getres(CLOCK_MONOTONIC, &ts), 0);
  errno = 0;
  EXPECT_EQ(clock_getres(99, &ts), -1);
  EXPECT_EQ(errno, EINVAL);
}

// --- Timers on threads' CPU-time clocks --------------------------------------

// Spins in program code until `flag` is set or `limit` of the process's CPU
// time has gone.
void spin_until(const volatile int& flag, std::int64_t limit) {
  volatile std::uint64_t x = 1;
  for (std::int64_t end = process_cpu() + limit; !flag && process_cpu() < end;)
    for (int i = 0; i < 2000; ++i) x = x * 6364136223846793005u + 1;
}

volatile int timer_fired = 0;
clockid_t watched;
std::int64_t watched_at_fire = -1, process_at_fire = -1;
// Wherever it runs (a timer's signal is the process's, which any thread may
// take), the time of the thread the timer is on.
void note_fire() {
  watched_at_fire = read_ns(watched);
  process_at_fire = process_cpu();
  timer_fired = 1;
}

// A timer on the caller's CPU clock, named either way, fires once the
// caller's own time reaches it, not the process's, while another thread
// takes its share of the processor; as a signal or as a SIGEV_THREAD
// notification (which reads the clock of the thread the timer is on).
TEST(CpuTimer, FiresWhenItsThreadsOwnTimeReachesIt) {
  struct Case {
    const char* what;
    bool by_id;
    int notify;
  } cases[] = {
      {"CLOCK_THREAD_CPUTIME_ID, a signal", false, SIGEV_SIGNAL},
      {"pthread_getcpuclockid, a signal", true, SIGEV_SIGNAL},
      {"CLOCK_THREAD_CPUTIME_ID, a thread", false, SIGEV_THREAD},
      {"pthread_getcpuclockid, a thread", true, SIGEV_THREAD},
  };
  struct sigaction act {};
  act.sa_handler = [](int) { note_fire(); };
  sigaction(SIGUSR1, &act, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    timer_fired = 0;
    static volatile int stop;
    stop = 0;
    pthread_t rival;
    ASSERT_EQ(pthread_create(&rival, nullptr, [](void*) -> void* {
      spin_until(stop, 2000 * ms);
      return nullptr;
    }, nullptr), 0);
    clockid_t clock = CLOCK_THREAD_CPUTIME_ID;
    ASSERT_EQ(pthread_getcpuclockid(pthread_self(), &watched), 0);
    if (c.by_id) clock = watched;
    sigevent sev{};
    sev.sigev_notify = c.notify;
    sev.sigev_signo = SIGUSR1;
    sev.sigev_notify_function = [](sigval) { note_fire(); };
    timer_t timer;
    ASSERT_EQ(timer_create(clock, &sev, &timer), 0) << std::strerror(errno);
    std::int64_t start = read_ns(watched), process_at_start = process_cpu();
    itimerspec its{{0, 0}, {0, 100'000'000}};
    ASSERT_EQ(timer_settime(timer, 0, &its, nullptr), 0);
    itimerspec left{};
    ASSERT_EQ(timer_gettime(timer, &left), 0);
    EXPECT_GT(left.it_value.tv_nsec, 50'000'000);
    EXPECT_LE(left.it_value.tv_nsec, 100'000'000);
    spin_until(timer_fired, 2000 * ms);
    for (int i = 0; i < 100 && !timer_fired; ++i) usleep(1000);  // the notification's thread
    stop = 1;
    pthread_join(rival, nullptr);
    ASSERT_TRUE(timer_fired);
    // Generous: the tick that fires it may come a few ms late.
    EXPECT_GE(watched_at_fire - start, 100 * ms);
    EXPECT_LT(watched_at_fire - start, 160 * ms);
    EXPECT_GT(process_at_fire - process_at_start, watched_at_fire - start + 20 * ms)
        << "the rival's time does not count";
    EXPECT_EQ(timer_delete(timer), 0);
    errno = 0;
    EXPECT_EQ(timer_settime(timer, 0, &its, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  signal(SIGUSR1, SIG_DFL);
}

// A timer on another thread's clock counts only that thread's time: it does
// not fire while its thread is parked and the caller spins, and fires once
// that thread has spun its own 50 ms.
TEST(CpuTimer, ATimerOnAnotherThreadsClockWaitsForThatThreadsTime) {
  static sem_t go;
  sem_init(&go, 0, 0);
  timer_fired = 0;
  pthread_t worker;
  ASSERT_EQ(pthread_create(&worker, nullptr, [](void*) -> void* {
    sem_wait(&go);
    std::int64_t start = own_cpu();
    spin_until(timer_fired, 2000 * ms);
    return reinterpret_cast<void*>(intptr_t{own_cpu() - start});
  }, nullptr), 0);
  pthread_yield();  // parked on the semaphore
  ASSERT_EQ(pthread_getcpuclockid(worker, &watched), 0);
  struct sigaction act {};
  act.sa_handler = [](int) { note_fire(); };
  sigaction(SIGUSR2, &act, nullptr);
  sigevent sev{};
  sev.sigev_notify = SIGEV_SIGNAL;
  sev.sigev_signo = SIGUSR2;
  timer_t timer;
  ASSERT_EQ(timer_create(watched, &sev, &timer), 0) << std::strerror(errno);
  std::int64_t armed_at = read_ns(watched);
  itimerspec its{{0, 0}, {0, 50'000'000}};
  ASSERT_EQ(timer_settime(timer, 0, &its, nullptr), 0);
  burn_process_cpu(100 * ms);  // the caller's time, not the worker's
  EXPECT_FALSE(timer_fired) << "fired on another thread's time";
  sem_post(&go);
  void* spun;
  pthread_join(worker, &spun);
  EXPECT_TRUE(timer_fired);
  EXPECT_LT(reinterpret_cast<intptr_t>(spun), 500 * ms) << "the worker spun until the limit";
  EXPECT_GE(watched_at_fire - armed_at, 50 * ms);
  EXPECT_LT(watched_at_fire - armed_at, 110 * ms);
  EXPECT_EQ(timer_delete(timer), 0);
  signal(SIGUSR2, SIG_DFL);
}

// Before anything asks, nothing is accounted. The time the process has used
// until then is the initial thread's while it is the only thread that has
// run, and nobody's once another has: never the asker's, whose clock cannot
// count time from before it existed. Each case runs in a fresh process.
int initial_thread_asks_first() {
  burn_process_cpu(30 * ms);
  std::int64_t mine = own_cpu();
  static std::int64_t theirs = -1;
  pthread_t t;
  pthread_create(&t, nullptr, [](void*) -> void* {
    theirs = own_cpu();
    return nullptr;
  }, nullptr);
  pthread_join(t, nullptr);
  return mine >= 29 * ms && mine <= process_cpu() && theirs >= 0 && theirs < 5 * ms ? 0 : 1;
}

int new_thread_asks_first() {
  burn_process_cpu(30 * ms);
  static std::int64_t theirs = -1, lived = -1;
  pthread_t t;
  pthread_create(&t, nullptr, [](void*) -> void* {
    std::int64_t born = read_ns(CLOCK_MONOTONIC);
    theirs = own_cpu();
    lived = read_ns(CLOCK_MONOTONIC) - born;
    return nullptr;
  }, nullptr);
  pthread_join(t, nullptr);
  std::int64_t mine = own_cpu();
  return theirs >= 0 && theirs <= lived + 1 * ms && theirs < 5 * ms && mine >= 0 && mine <= process_cpu() ? 0 : 1;
}

TEST(CpuClockDeathTest, TimeUsedBeforeTheFirstAskIsNeverTheAskersUnlessItRanAlone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(initial_thread_asks_first()), testing::ExitedWithCode(0), "") << "the initial thread alone";
  EXPECT_EXIT(std::exit(new_thread_asks_first()), testing::ExitedWithCode(0), "") << "a thread made after 30 ms";
}

TEST(ClockNanosleep, SleepsOnTheClocksItCanAndRefusesTheOthersAsTheHostDoes) {
  pthread_t other;
  static pthread_mutex_t gate = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_lock(&gate);
  ASSERT_EQ(pthread_create(&other, nullptr, [](void*) -> void* {
    pthread_mutex_lock(&gate);
    pthread_mutex_unlock(&gate);
    return nullptr;
  }, nullptr), 0);
  pthread_yield();
  clockid_t mine, theirs;
  ASSERT_EQ(pthread_getcpuclockid(pthread_self(), &mine), 0);
  ASSERT_EQ(pthread_getcpuclockid(other, &theirs), 0);
  const timespec one_ms{0, 1'000'000};
  struct Case {
    clockid_t clock;
    int expected;
    const char* what;
  } cases[] = {
      {CLOCK_REALTIME, 0, "realtime"},
      {CLOCK_MONOTONIC, 0, "monotonic"},
      {CLOCK_BOOTTIME, 0, "boottime"},
      {CLOCK_TAI, 0, "tai"},
      {CLOCK_THREAD_CPUTIME_ID, EINVAL, "the caller's CPU time"},
      {mine, EINVAL, "the caller's CPU clock by id"},
      {theirs, ENOTSUP, "another thread's CPU clock"},
      {CLOCK_PROCESS_CPUTIME_ID, ENOTSUP, "the process's CPU time"},
      {CLOCK_MONOTONIC_RAW, ENOTSUP, "monotonic raw"},
      {CLOCK_REALTIME_COARSE, ENOTSUP, "realtime coarse"},
      {CLOCK_MONOTONIC_COARSE, ENOTSUP, "monotonic coarse"},
      {10, EINVAL, "unassigned 10"},
      {12, EINVAL, "unassigned 12"},
      {99, EINVAL, "unknown 99"},
      {-1, EINVAL, "unknown -1"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(clock_nanosleep(c.clock, 0, &one_ms, nullptr), c.expected) << c.what;
  const timespec malformed{0, -1};
  EXPECT_EQ(clock_nanosleep(CLOCK_MONOTONIC, 0, &malformed, nullptr), EINVAL);
  EXPECT_EQ(clock_nanosleep(99, 0, &malformed, nullptr), EINVAL);

  // An absolute time on TAI and on BOOTTIME is waited for.
  for (clockid_t clock : {CLOCK_TAI, CLOCK_BOOTTIME}) {
    std::int64_t start = read_ns(CLOCK_MONOTONIC), at = read_ns(clock) + 5 * ms;
    timespec ts{static_cast<time_t>(at / 1'000'000'000), static_cast<long>(at % 1'000'000'000)};
    EXPECT_EQ(clock_nanosleep(clock, TIMER_ABSTIME, &ts, nullptr), 0) << clock;
    EXPECT_GE(read_ns(CLOCK_MONOTONIC) - start, 4 * ms) << clock;
  }
  pthread_mutex_unlock(&gate);
  pthread_join(other, nullptr);
}

}  // namespace
