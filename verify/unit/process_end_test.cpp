// How a process on loomkit ends: a deadlock is reported (status 70) instead
// of hanging, a stack overflow is named, a malformed setting is refused at
// start (status 78), and the last thread's end ends the process.
#include "loomkit.h"

#include <gtest/gtest.h>

#include "child_process.h"

#include <semaphore.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr int deadlock_status = 70;

pthread_mutex_t first = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t second = PTHREAD_MUTEX_INITIALIZER;

void* lock_second_then_first(void*) {
  pthread_mutex_lock(&second);
  pthread_yield();
  pthread_mutex_lock(&first);
  return nullptr;
}

void lock_order_deadlock() {
  pthread_t t;
  pthread_mutex_lock(&first);
  pthread_create(&t, nullptr, lock_second_then_first, nullptr);
  pthread_yield();
  pthread_mutex_lock(&second);
  std::exit(0);  // never reached
}

TEST(DeadlockDeathTest, LockOrderDeadlockIsReportedWithBothThreads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(lock_order_deadlock(), testing::ExitedWithCode(deadlock_status),
              "deadlock(.|\n)*thread 1 \\(initial\\): waits for mutex 0x[0-9a-f]+, held by thread "
              "[0-9]+(.|\n)*thread [0-9]+: waits for mutex 0x[0-9a-f]+, held by thread 1");
}

pthread_cond_t never_signalled = PTHREAD_COND_INITIALIZER;
pthread_mutex_t cond_mutex = PTHREAD_MUTEX_INITIALIZER;

void* wait_forever(void*) {
  pthread_mutex_lock(&cond_mutex);
  pthread_cond_wait(&never_signalled, &cond_mutex);
  return nullptr;
}

void join_a_thread_that_waits_forever() {
  pthread_t t;
  pthread_create(&t, nullptr, wait_forever, nullptr);
  pthread_join(t, nullptr);
  std::exit(0);
}

TEST(DeadlockDeathTest, JoinOfAThreadNobodyCanWakeIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(join_a_thread_that_waits_forever(), testing::ExitedWithCode(deadlock_status),
              "thread 1 \\(initial\\): joins thread [0-9]+(.|\n)*waits on condition variable");
}

void* lock_stdout(void*) {
  flockfile(stdout);
  return nullptr;
}

void join_a_thread_that_waits_for_a_held_stream() {
  flockfile(stdout);
  pthread_t t;
  pthread_create(&t, nullptr, lock_stdout, nullptr);
  pthread_join(t, nullptr);
  std::exit(0);
}

TEST(DeadlockDeathTest, AWaitForAStreamHeldWithFlockfileNamesItsHolder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(join_a_thread_that_waits_for_a_held_stream(), testing::ExitedWithCode(deadlock_status),
              "thread [0-9]+: waits for stream 0x[0-9a-f]+ \\(flockfile\\), held by thread 1");
}

// Waits that only a signal, or another process, can end are no deadlock: the
// process waits in the kernel with the tick off, says nothing, and a signal
// stops or ends it, as on the host (a tracer's child waits so to be stopped).
void pause_without_handler() { pause(); }
void nothing(int) {}
void pause_with_handler() {
  signal(SIGUSR1, nothing);
  pause();
}
sem_t posted_by_handler;
void post(int) { sem_post(&posted_by_handler); }
void threads_wait_for_a_handler() {
  sem_init(&posted_by_handler, 0, 0);
  signal(SIGUSR1, post);
  pthread_t t;
  pthread_create(&t, nullptr, wait_forever, nullptr);
  while (sem_wait(&posted_by_handler) != 0) {
  }
}

long voluntary_switches(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/status";
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return -1;
  char line[256];
  long n = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &n) == 1) break;
  std::fclose(f);
  return n;
}

std::string drain(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

TEST(Lifecycle, AWaitThatOnlyASignalCanEndWaitsInSilence) {
  struct Case {
    const char* name;
    void (*wait)();
    int signal;  // sent after the child was seen waiting (and stopped)
    bool ends_by_signal;  // else: the wait ends and the child exits with 0
  };
  const Case cases[] = {
      {"pause, no handler", pause_without_handler, SIGTERM, true},
      {"pause, a handler", pause_with_handler, SIGUSR1, false},
      {"threads wait for a handler", threads_wait_for_a_handler, SIGUSR1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(err[1], STDERR_FILENO);
      c.wait();
      _exit(0);
    }
    close(err[1]);
    usleep(100'000);
    long before = voluntary_switches(pid);
    usleep(300'000);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "ended with status " << status;
    // A tick would wake it every quantum; allow a few wake-ups for anything else.
    EXPECT_LT(voluntary_switches(pid) - before, 10);
    kill(pid, SIGSTOP);
    ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    EXPECT_TRUE(WIFSTOPPED(status));
    kill(pid, c.signal);
    kill(pid, SIGCONT);
    pid_t r;
    while ((r = waitpid(pid, &status, 0)) == pid && WIFCONTINUED(status)) {
    }
    ASSERT_EQ(r, pid);
    if (c.ends_by_signal) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(drain(err[0]), "");
  }
}

// The report writes to standard error alone: a fork's child that reports
// does not write its parent's buffered output a second time.
TEST(Lifecycle, ADeadlockInAForksChildLeavesBufferedOutputAlone) {
  int out[2], err[2];
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(pipe(err), 0);
  pid_t parent = fork();
  if (parent == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    std::printf("one\ntwo\nthree\n");  // a pipe: still in the buffer
    pid_t child = fork();
    if (child == 0) {
      pthread_mutex_lock(&cond_mutex);
      pthread_cond_wait(&never_signalled, &cond_mutex);
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    std::exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
  }
  close(out[1]);
  close(err[1]);
  std::string said = drain(out[0]);
  std::string reported = drain(err[0]);
  int status = 0;
  ASSERT_EQ(waitpid(parent, &status, 0), parent);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == deadlock_status) << status;
  EXPECT_EQ(said, "one\ntwo\nthree\n");
  EXPECT_NE(reported.find("waits on condition variable"), std::string::npos) << reported;
}

// The initial thread's pthread_exit unwinds its stack, which gtest's own
// frames would intercept: these run a program of their own.
loomkit::support::ChildResult run_initial_thread_ends(const char* mode) {
  loomkit::support::ChildSpec spec;
  spec.argv = {INITIAL_THREAD_ENDS, mode};
  spec.time_limit = std::chrono::seconds(20);
  return loomkit::support::run_child(spec);
}

TEST(Lifecycle, TheProcessEndsWithStatusZeroWhenItsLastThreadEnds) {
  auto r = run_initial_thread_ends("sleeper");
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "last thread ends\n") << "stdout is flushed by the normal exit path";
}

TEST(Lifecycle, EndingTheInitialThreadWhileTheRestAreStuckIsADeadlock) {
  auto r = run_initial_thread_ends("stuck");
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_status, deadlock_status);
  EXPECT_NE(r.err.find("waits on condition variable"), std::string::npos) << r.err;
}

int recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth > 1'000'000) return 0;  // far beyond any 64 KiB stack
  return recurse(depth + 1) + frame[0];
}

// Who has an alternate signal stack of its own when a thread overflows: the
// report runs on it, or on loomkit's own when the thread has none, even
// after another thread's was the kernel's.
enum class AltStacks { none, the_overflowing_thread, another_thread };

char own_alt_stack[2][64 * 1024];

void set_own_alt_stack(int which) {
  stack_t ss{};
  ss.ss_sp = own_alt_stack[which];
  ss.ss_size = sizeof own_alt_stack[which];
  sigaltstack(&ss, nullptr);
}

void overflow_a_small_stack(AltStacks alt) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  pthread_t other, t;
  if (alt == AltStacks::another_thread) {
    pthread_create(&other, nullptr, [](void*) -> void* {
      set_own_alt_stack(1);
      for (;;) pthread_yield();
    }, nullptr);
    pthread_yield();
  }
  void* (*run)(void*) = [](void*) -> void* { return reinterpret_cast<void*>(intptr_t(recurse(0))); };
  void* (*run_with_own)(void*) = [](void*) -> void* {
    set_own_alt_stack(0);
    pthread_yield();
    return reinterpret_cast<void*>(intptr_t(recurse(0)));
  };
  pthread_create(&t, &attr, alt == AltStacks::the_overflowing_thread ? run_with_own : run, nullptr);
  pthread_join(t, nullptr);
  std::exit(0);
}

TEST(OverflowDeathTest, AThreadThatOverrunsItsStackIsNamed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (AltStacks alt : {AltStacks::none, AltStacks::the_overflowing_thread, AltStacks::another_thread})
    EXPECT_EXIT(overflow_a_small_stack(alt), testing::KilledBySignal(SIGSEGV),
                "thread [0-9]+ overflowed its stack of 65536 bytes(.|\n)*pthread_attr_setstacksize")
        << "alternate stacks: " << static_cast<int>(alt);
}

// A careful program's own stack, with an inaccessible page below it.
void overflow_a_provided_stack() {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), size = 64 * 1024;
  auto mem = static_cast<char*>(mmap(nullptr, page + size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (mem == MAP_FAILED || mprotect(mem, page, PROT_NONE) != 0) std::_Exit(3);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, mem + page, size);
  pthread_t t;
  pthread_create(&t, &attr, [](void*) -> void* { return reinterpret_cast<void*>(intptr_t(recurse(0))); },
                 nullptr);
  pthread_join(t, nullptr);
  std::exit(0);
}

TEST(OverflowDeathTest, AnOverrunOfTheCallersStackSaysItWasTheCallers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(overflow_a_provided_stack(), testing::KilledBySignal(SIGSEGV),
              "thread [0-9]+ overran the stack its creator provided, 65536 bytes at 0x[0-9a-f]+(.|\n)*"
              "no guard page below a stack the program provides");
}

TEST(SettingsDeathTest, AMalformedSettingStopsTheProgramAtStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    const char* value;
  };
  for (Case c : {Case{"LOOMKIT_QUANTUM_US", "fast"}, Case{"LOOMKIT_MAX_THREADS", "0"},
                 Case{"LOOMKIT_STACK_SIZE", "1k"}, Case{"LOOMKIT_FAILPOINTS", "pthread_create@0=EAGAIN"},
                 Case{"LOOMKIT_STATS", "yes"}, Case{"LOOMKIT_IO", "epoll"},
                 Case{"LOOMKIT_TLS", "mine"}, Case{"LOOMKIT_SCHEDULE", "lifo"},
                 Case{"LOOMKIT_SCHEDULE", "random"}, Case{"LOOMKIT_SCHEDULE", "random:"},
                 Case{"LOOMKIT_SCHEDULE", "random:-1"},
                 Case{"LOOMKIT_SCHEDULE", "random:18446744073709551616"},
                 Case{"LOOMKIT_SCHEDULE", "pct:x"}, Case{"LOOMKIT_SCHEDULE", "pct:1:0"},
                 Case{"LOOMKIT_SCHEDULE", "pct:1:2:3"}, Case{"LOOMKIT_SCHEDULE", "replay:"},
                 Case{"LOOMKIT_SCHEDULE_POINTS", "0"}, Case{"LOOMKIT_SCHEDULE_POINTS", "many"},
                 Case{"LOOMKIT_TIME", "fake"}, Case{"LOOMKIT_RAW_CALLS", "always"}}) {
    // The child the death test starts reads its environment when loomkit loads.
    setenv(c.name, c.value, 1);
    EXPECT_EXIT(std::exit(0), testing::ExitedWithCode(78),
                std::string("bad setting ") + c.name + "='" + c.value + "'")
        << c.name;
    unsetenv(c.name);
  }
}

// An empty value is no value: the default holds, for every setting.
TEST(SettingsDeathTest, AnEmptySettingIsNotSet) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* name : {"LOOMKIT_QUANTUM_US", "LOOMKIT_MAX_THREADS", "LOOMKIT_STACK_SIZE",
                           "LOOMKIT_FAILPOINTS", "LOOMKIT_STATS", "LOOMKIT_IO", "LOOMKIT_TLS",
                           "LOOMKIT_SCHEDULE", "LOOMKIT_SCHEDULE_POINTS", "LOOMKIT_TIME"}) {
    setenv(name, "", 1);
    // The child starts, makes a thread and joins it: nothing refused.
    EXPECT_EXIT(
        {
          pthread_t t;
          if (pthread_create(&t, nullptr, [](void*) -> void* { return nullptr; }, nullptr) != 0 ||
              pthread_join(t, nullptr) != 0)
            std::_Exit(1);
          std::exit(0);
        },
        testing::ExitedWithCode(0), "")
        << name;
    unsetenv(name);
  }
}

void* sleep_long(void*) {
  usleep(1'000'000);
  return nullptr;
}

TEST(LimitDeathTest, CreationBeyondTheThreadLimitFailsWithEagain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("LOOMKIT_MAX_THREADS", "3", 1);
  EXPECT_EXIT(
      {
        pthread_t t[3];
        int r0 = pthread_create(&t[0], nullptr, sleep_long, nullptr);
        int r1 = pthread_create(&t[1], nullptr, sleep_long, nullptr);
        errno = 0;
        int r2 = pthread_create(&t[2], nullptr, sleep_long, nullptr);
        // errno too, so that perror("pthread_create") names the cause.
        std::fprintf(stderr, "results %d %d %d errno %d\n", r0, r1, r2, errno);
        std::_Exit(r0 == 0 && r1 == 0 && r2 == EAGAIN ? 0 : 1);
      },
      testing::ExitedWithCode(0), "results 0 0 11 errno 11");
  unsetenv("LOOMKIT_MAX_THREADS");
}

volatile int notifications_run = 0;
void count_notification(sigval) { notifications_run = notifications_run + 1; }

void* wait_for_post(void* sem) {
  sem_wait(static_cast<sem_t*>(sem));
  return nullptr;
}

void notification_after_the_last_slot() {
  sem_t go;
  sem_init(&go, 0, 0);
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD;
  event.sigev_notify_function = count_notification;
  timer_t timer;
  timer_create(CLOCK_MONOTONIC, &event, &timer);
  pthread_t worker;  // the last slot
  pthread_create(&worker, nullptr, wait_for_post, &go);
  itimerspec once{{0, 0}, {0, 10'000'000}};
  timer_settime(timer, 0, &once, nullptr);
  usleep(200'000);  // the timer has fired 190 ms ago
  int before = notifications_run;
  sem_post(&go);
  pthread_join(worker, nullptr);
  for (int i = 0; i < 200 && notifications_run == 0; ++i) usleep(10'000);  // up to 2 s
  std::fprintf(stderr, "run before %d, after %d\n", before, notifications_run);
  std::_Exit(before == 0 && notifications_run == 1 ? 0 : 1);
}

// A SIGEV_THREAD notification that finds every thread slot taken is not
// lost: it is said once, and runs as soon as a thread has ended.
TEST(LimitDeathTest, ATimerNotificationWaitsForAThreadSlotInsteadOfBeingDropped) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("LOOMKIT_MAX_THREADS", "3", 1);  // the initial thread, the notifier, the worker
  EXPECT_EXIT(notification_after_the_last_slot(), testing::ExitedWithCode(0),
              "notification waits until a thread can be created(.|\n)*run before 0, after 1");
  unsetenv("LOOMKIT_MAX_THREADS");
}

void* return_at_once(void*) { return nullptr; }

void create_and_join_one() {
  pthread_t t;
  pthread_create(&t, nullptr, return_at_once, nullptr);
  pthread_join(t, nullptr);
  std::_Exit(0);
}

// With no pending signal allowed (`ulimit -i 0`) the kernel refuses every
// POSIX timer, loomkit's tick among them: that is said once, and a quantum
// asked for explicitly stops the program instead.
TEST(NoTimerDeathTest, ARefusedTimerIsSaidAndAnExplicitQuantumRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_SIGPENDING, &old), 0);
  rlimit none{0, old.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_SIGPENDING, &none), 0);
  EXPECT_EXIT(create_and_join_one(), testing::ExitedWithCode(0),
              "refused loomkit its timer(.|\n)*threads will not be time-sliced");
  setenv("LOOMKIT_QUANTUM_US", "2000", 1);
  EXPECT_EXIT(create_and_join_one(), testing::ExitedWithCode(78),
              "LOOMKIT_QUANTUM_US asks for time slices, but the system refused loomkit its timer");
  unsetenv("LOOMKIT_QUANTUM_US");
  setrlimit(RLIMIT_SIGPENDING, &old);
}

void* park_forever(void*) {
  static pthread_mutex_t never = PTHREAD_MUTEX_INITIALIZER;
  static pthread_cond_t nobody = PTHREAD_COND_INITIALIZER;
  pthread_mutex_lock(&never);
  for (;;) pthread_cond_wait(&nobody, &never);
}

TEST(LimitDeathTest, RunningOutOfMemoryMappingsFailsCreationWithEagain) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer maps memory of its own for every thread and dies when the "
                  "kernel refuses it, before loomkit's budget of mappings is reached";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A stack of 16 MiB fills a mapping of its own (smaller ones share one);
  // the kernel allows vm.max_map_count (about 65000) in all. The stacks of
  // threads that have not run yet are counted as well as mapped ones: most
  // of these never run, so that the test needs little memory.
  EXPECT_EXIT(
      {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 16 << 20);
        for (int i = 0; i < 100'000; ++i) {
          pthread_t t;
          int r = pthread_create(&t, &attr, park_forever, nullptr);
          if (r != 0) {
            std::fprintf(stderr, "creation %d: %s\n", i, r == EAGAIN ? "EAGAIN" : "other");
            std::_Exit(r == EAGAIN && i > 1000 ? 0 : 1);
          }
          if (i % 100 == 0) pthread_yield();  // those made so far run, map their stacks, and park
        }
        std::_Exit(2);
      },
      testing::ExitedWithCode(0), "creation [0-9]+: EAGAIN");
}

}  // namespace
