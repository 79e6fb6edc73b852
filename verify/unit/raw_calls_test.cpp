// System calls made with the program's own syscall instruction, and futexes
// shared with another process. Each test body runs in a child with a time
// limit (io_child.h): a wait that stalls the whole process shows as a
// failure. The other process is futex_partner, built on the host's
// libraries only: its waits are in the kernel.
#include "loomkit.h"

#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "io_child.h"

namespace {

using io_test::in_child;

#ifdef RAW_CALLS_UNTRAPPED
constexpr bool trapped_here = false;
#else
constexpr bool trapped_here = true;
#endif

long raw_call(long n, long a = 0, long b = 0, long c = 0) {
  long r;
  register long r10 asm("r10") = 0;
  register long r8 asm("r8") = 0;
  register long r9 asm("r9") = 0;
  asm volatile("syscall"
               : "=a"(r)
               : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
               : "rcx", "r11", "memory");
  return r;
}

// A futex call through the C library's syscall() or the instruction itself;
// the kernel's form of the result either way (-errno on failure).
enum class Via { libc, raw };
const char* name(Via v) { return v == Via::libc ? "syscall()" : "raw"; }

long futex(Via via, std::uint32_t* word, int op, std::uint32_t value) {
  if (via == Via::raw) return raw_call(SYS_futex, reinterpret_cast<long>(word), op, value);
  long r = syscall(SYS_futex, word, op, value, nullptr, nullptr, 0);
  return r == -1 ? -errno : r;
}

loomkit_stats stats_now() {
  loomkit_stats s;
  loomkit_get_stats(&s);
  return s;
}

std::uint32_t private_word = 0;
std::atomic<long> wait_result{1};

void* raw_waiter(void*) {
  wait_result = raw_call(SYS_futex, reinterpret_cast<long>(&private_word), FUTEX_WAIT_PRIVATE, 0);
  return nullptr;
}

std::uint32_t ping = 0, pong = 0;
constexpr int round_trips = 500;

void* ponger(void*) {
  for (int i = 0; i < round_trips; ++i) {
    while (__atomic_load_n(&ping, __ATOMIC_SEQ_CST) == 0)
      raw_call(SYS_futex, reinterpret_cast<long>(&ping), FUTEX_WAIT_PRIVATE, 0);
    __atomic_store_n(&ping, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&pong, 1, __ATOMIC_SEQ_CST);
    raw_call(SYS_futex, reinterpret_cast<long>(&pong), FUTEX_WAKE_PRIVATE, 1);
  }
  return nullptr;
}

// A raw wait parks only its thread, and a raw wake reaches it; then raw
// round trips between two threads. With preemption on the trap goes on by
// itself, at the tick that finds the waiter in the kernel; off, no tick
// comes (a wait in the kernel would never end), and it is asked for. A
// chosen schedule runs no time slices: the trap is on from start there.
TEST(RawFutex, AWakeReachesAThreadParkedOnAWait) {
  if (!trapped_here) GTEST_SKIP() << "raw calls are not trapped under a sanitizer";
  struct Case {
    std::string quantum, raw_calls, schedule;
  } cases[] = {{"2000", "auto", "fifo"}, {"0", "on", "fifo"}, {"2000", "auto", "random:7"}};
  for (const Case& c : cases) {
    std::string name = "LOOMKIT_QUANTUM_US=" + c.quantum + " LOOMKIT_RAW_CALLS=" + c.raw_calls +
                       " LOOMKIT_SCHEDULE=" + c.schedule;
    SCOPED_TRACE(name);
    // The child runs this loop too: only the case it was started for.
    const char* given = std::getenv("RAW_FUTEX_CASE");
    if (std::getenv(io_test::child_mark) && (!given || given != name)) continue;
    setenv("RAW_FUTEX_CASE", name.c_str(), 1);
    setenv("LOOMKIT_QUANTUM_US", c.quantum.c_str(), 1);
    setenv("LOOMKIT_RAW_CALLS", c.raw_calls.c_str(), 1);
    setenv("LOOMKIT_SCHEDULE", c.schedule.c_str(), 1);
    in_child([] {
      loomkit_stats before = stats_now();
      pthread_t t;
      ASSERT_EQ(pthread_create(&t, nullptr, raw_waiter, nullptr), 0);
      for (int i = 0; i < 10; ++i) sched_yield();  // the waiter parks
      __atomic_store_n(&private_word, 1, __ATOMIC_SEQ_CST);
      EXPECT_EQ(raw_call(SYS_futex, reinterpret_cast<long>(&private_word), FUTEX_WAKE_PRIVATE, 1), 1);
      pthread_join(t, nullptr);
      EXPECT_EQ(wait_result, 0);

      ASSERT_EQ(pthread_create(&t, nullptr, ponger, nullptr), 0);
      for (int i = 0; i < round_trips; ++i) {
        __atomic_store_n(&ping, 1, __ATOMIC_SEQ_CST);
        raw_call(SYS_futex, reinterpret_cast<long>(&ping), FUTEX_WAKE_PRIVATE, 1);
        while (__atomic_load_n(&pong, __ATOMIC_SEQ_CST) == 0)
          raw_call(SYS_futex, reinterpret_cast<long>(&pong), FUTEX_WAIT_PRIVATE, 0);
        __atomic_store_n(&pong, 0, __ATOMIC_SEQ_CST);
      }
      pthread_join(t, nullptr);
      // Served by loomkit, not waited out in the kernel.
      EXPECT_GE(stats_now().raw_calls_served - before.raw_calls_served, 2u * round_trips);
    });
  }
  unsetenv("RAW_FUTEX_CASE");
  unsetenv("LOOMKIT_QUANTUM_US");
  unsetenv("LOOMKIT_RAW_CALLS");
  unsetenv("LOOMKIT_SCHEDULE");
}

// The page the two processes share: the futex word, then the partner's flag.
struct SharedPage {
  int fd;
  std::uint32_t* word;
  std::uint32_t* flag;
};

SharedPage share_page() {
  int fd = memfd_create("futex", 0);
  if (fd < 0 || ftruncate(fd, 4096) != 0) std::abort();
  void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) std::abort();
  auto w = static_cast<std::uint32_t*>(p);
  return {fd, w, w + 1};
}

pid_t start_partner(const char* mode, int fd) {
  std::string fd_text = std::to_string(fd);
  char* argv[] = {const_cast<char*>(FUTEX_PARTNER), const_cast<char*>(mode),
                  const_cast<char*>(fd_text.c_str()), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, FUTEX_PARTNER, nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

int exit_status(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::atomic<bool> stop{false};
std::atomic<long> progress{0};

void* keep_going(void*) {
  while (!stop) {
    ++progress;
    sched_yield();
  }
  return nullptr;
}

// A futex without FUTEX_PRIVATE_FLAG reaches the other process both ways:
// a loomkit thread's wait (only that thread waits: another keeps running)
// ends at the other process's wake, and a loomkit wake finds the other
// process's waiter in the kernel.
TEST(SharedFutex, WaitAndWakeReachAnotherProcess) {
  setenv("LOOMKIT_RAW_CALLS", "on", 1);
  in_child([] {
    for (Via via : {Via::libc, Via::raw}) {
      if (via == Via::raw && !trapped_here) continue;
      SCOPED_TRACE(name(via));
      {
        SharedPage page = share_page();
        pid_t partner = start_partner("wake", page.fd);
        ASSERT_GT(partner, 0);
        stop = false;
        pthread_t t;
        ASSERT_EQ(pthread_create(&t, nullptr, keep_going, nullptr), 0);
        sched_yield();
        long before = progress;
        __atomic_store_n(page.flag, 1, __ATOMIC_SEQ_CST);
        while (__atomic_load_n(page.word, __ATOMIC_SEQ_CST) == 0) {
          long r = futex(via, page.word, FUTEX_WAIT, 0);
          ASSERT_TRUE(r == 0 || r == -EAGAIN || r == -EINTR) << r;
        }
        EXPECT_GT(progress - before, 0) << "the other thread stood still during the wait";
        stop = true;
        pthread_join(t, nullptr);
        EXPECT_EQ(exit_status(partner), 0);
        close(page.fd);
      }
      {
        SharedPage page = share_page();
        pid_t partner = start_partner("wait", page.fd);
        ASSERT_GT(partner, 0);
        while (__atomic_load_n(page.flag, __ATOMIC_SEQ_CST) == 0) usleep(1000);
        usleep(20000);  // the partner is in its wait by now, in all likelihood
        __atomic_store_n(page.word, 1, __ATOMIC_SEQ_CST);
        long woken = 0;
        for (int i = 0; i < 1000 && woken == 0; ++i) {
          woken = futex(via, page.word, FUTEX_WAKE, 1);
          if (woken == 0) usleep(1000);
        }
        EXPECT_EQ(woken, 1);
        EXPECT_EQ(exit_status(partner), 0);
        close(page.fd);
      }
    }
  });
}

struct SpinArea {
  pthread_spinlock_t lock;
  volatile long counter;
  volatile int added;  // the parent is done adding
  volatile int held;
  volatile int release;
};
SpinArea* spin_area;
constexpr int additions = 2000;

void* add_under_the_spin_lock(void*) {
  for (int i = 0; i < additions; ++i) {
    pthread_spin_lock(&spin_area->lock);
    long v = spin_area->counter;
    if (i % 64 == 0) sched_yield();
    spin_area->counter = v + 1;
    pthread_spin_unlock(&spin_area->lock);
  }
  return nullptr;
}

void add_with_two_threads() {
  pthread_t t[2];
  for (auto& h : t) pthread_create(&h, nullptr, add_under_the_spin_lock, nullptr);
  for (auto h : t) pthread_join(h, nullptr);
}

void* take_the_spin_lock(void*) {
  pthread_spin_lock(&spin_area->lock);
  pthread_spin_unlock(&spin_area->lock);
  return nullptr;
}

// A process-shared spin lock keeps the threads of two processes apart, and
// a thread spinning on a lock the other process holds leaves this
// process's other threads running.
TEST(SharedSpinLock, KeepsTwoProcessesApart) {
  in_child([] {
    void* p = mmap(nullptr, sizeof(SpinArea), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    spin_area = static_cast<SpinArea*>(p);
    ASSERT_EQ(pthread_spin_init(&spin_area->lock, PTHREAD_PROCESS_SHARED), 0);
    pid_t child = fork();
    if (child == 0) {
      add_with_two_threads();
      while (!spin_area->added) usleep(1000);
      pthread_spin_lock(&spin_area->lock);
      spin_area->held = 1;
      while (!spin_area->release) usleep(1000);
      pthread_spin_unlock(&spin_area->lock);
      _exit(0);
    }
    add_with_two_threads();
    spin_area->added = 1;
    while (!spin_area->held) usleep(1000);
    EXPECT_EQ(pthread_spin_trylock(&spin_area->lock), EBUSY);
    pthread_t spinner;
    ASSERT_EQ(pthread_create(&spinner, nullptr, take_the_spin_lock, nullptr), 0);
    long ran = 0;
    for (int i = 0; i < 50; ++i, ++ran) usleep(1000);  // the spinner spins meanwhile
    EXPECT_EQ(ran, 50);
    spin_area->release = 1;
    pthread_join(spinner, nullptr);
    EXPECT_EQ(exit_status(child), 0);
    EXPECT_EQ(spin_area->counter, 4L * additions);
  });
}

// The trap does not outlive exec: a program exec'd from a process that
// traps raw calls makes its own, untrapped (a SIGSYS would end it).
TEST(RawCalls, AProgramExecdIsNotTrapped) {
  if (!trapped_here) GTEST_SKIP() << "raw calls are not trapped under a sanitizer";
  setenv("LOOMKIT_RAW_CALLS", "on", 1);
  in_child([] {
    loomkit_stats before = stats_now();
    EXPECT_GT(raw_call(SYS_getppid), 0);
    ASSERT_GT(stats_now().raw_calls_trapped, before.raw_calls_trapped) << "no trap to inherit";
    char* argv[] = {const_cast<char*>(FUTEX_PARTNER), const_cast<char*>("raw"), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, FUTEX_PARTNER, nullptr, nullptr, argv, environ), 0);
    EXPECT_EQ(exit_status(pid), 0);
    pid = fork();
    if (pid == 0) {
      execv(FUTEX_PARTNER, argv);
      _exit(99);
    }
    EXPECT_EQ(exit_status(pid), 0);
  });
}

// vfork while raw calls are trapped: loomkit's vfork makes its call with
// every signal blocked, where a trapped call would end the process. The
// child, which the kernel does not trap, runs on the parent's memory; the
// parent's trap must be as it was once the child has gone.
TEST(RawCalls, VforkWhileTrappedLeavesTheTrapAsItWas) {
  if (!trapped_here) GTEST_SKIP() << "raw calls are not trapped under a sanitizer";
  setenv("LOOMKIT_RAW_CALLS", "on", 1);
  in_child([] {
    for (int round = 0; round < 3; ++round) {
      pid_t pid = vfork();
      if (pid == 0) {
        // Untrapped here: a raw call is made as asked.
        if (raw_call(SYS_getppid) <= 0) _exit(97);
        if (round == 2) {
          char* argv[] = {const_cast<char*>(FUTEX_PARTNER), const_cast<char*>("raw"), nullptr};
          execv(FUTEX_PARTNER, argv);
        }
        _exit(0);
      }
      ASSERT_GT(pid, 0) << "vfork: " << std::strerror(errno);
      EXPECT_EQ(exit_status(pid), 0) << "round " << round;
      loomkit_stats before = stats_now();
      EXPECT_GT(raw_call(SYS_getppid), 0);
      EXPECT_GT(stats_now().raw_calls_trapped, before.raw_calls_trapped) << "round " << round;
    }
    // A raw wait is still served: it parks only its thread.
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, raw_waiter, nullptr), 0);
    for (int i = 0; i < 10; ++i) sched_yield();
    __atomic_store_n(&private_word, 1, __ATOMIC_SEQ_CST);
    EXPECT_EQ(raw_call(SYS_futex, reinterpret_cast<long>(&private_word), FUTEX_WAKE_PRIVATE, 1), 1);
    pthread_join(t, nullptr);
    EXPECT_EQ(wait_result, 0);
  });
}

// A raw call made inside the program's own signal handler, on the thread's
// stack and on an alternate one, is trapped as the program's code is. And
// while a handler waits and hands the processor over, the other threads'
// raw waits are trapped and served: a wait made in the kernel there would
// stall the process, and the handler's semaphore would never be posted.
std::atomic<long> handler_result{0};
void raw_call_in_handler(int) { handler_result = raw_call(SYS_getppid); }

sem_t threads_go, handler_go;
std::uint32_t handed_word = 0;
void* raw_wait_while_handler_waits(void*) {
  sem_wait(&threads_go);
  while (__atomic_load_n(&handed_word, __ATOMIC_SEQ_CST) == 0)
    raw_call(SYS_futex, reinterpret_cast<long>(&handed_word), FUTEX_WAIT_PRIVATE, 0);
  return nullptr;
}
void* raw_wake_then_post(void*) {
  sem_wait(&threads_go);
  for (int i = 0; i < 10; ++i) sched_yield();  // the other thread waits first
  __atomic_store_n(&handed_word, 1, __ATOMIC_SEQ_CST);
  raw_call(SYS_futex, reinterpret_cast<long>(&handed_word), FUTEX_WAKE_PRIVATE, 1);
  sem_post(&handler_go);
  return nullptr;
}
void handler_that_waits(int) {
  sem_post(&threads_go);
  sem_post(&threads_go);
  while (sem_wait(&handler_go) != 0) {
  }
}

TEST(RawCalls, AProgramsHandlerIsTrappedAndOthersAreWhileItWaits) {
  if (!trapped_here) GTEST_SKIP() << "raw calls are not trapped under a sanitizer";
  setenv("LOOMKIT_RAW_CALLS", "on", 1);
  in_child([] {
    static char alt[64 * 1024];
    stack_t ss{};
    ss.ss_sp = alt;
    ss.ss_size = sizeof alt;
    ASSERT_EQ(sigaltstack(&ss, nullptr), 0);
    struct sigaction sa {};
    for (int flags : {0, SA_ONSTACK, SA_NODEFER}) {
      sa.sa_handler = raw_call_in_handler;
      sa.sa_flags = flags;
      ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);
      handler_result = 0;
      loomkit_stats before = stats_now();
      raise(SIGUSR1);
      EXPECT_EQ(handler_result, getppid()) << "flags " << flags;
      EXPECT_GT(stats_now().raw_calls_trapped, before.raw_calls_trapped) << "flags " << flags;
    }

    sem_init(&threads_go, 0, 0);
    sem_init(&handler_go, 0, 0);
    sa.sa_handler = handler_that_waits;
    sa.sa_flags = 0;
    ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);
    pthread_t waiter, waker;
    ASSERT_EQ(pthread_create(&waiter, nullptr, raw_wait_while_handler_waits, nullptr), 0);
    ASSERT_EQ(pthread_create(&waker, nullptr, raw_wake_then_post, nullptr), 0);
    loomkit_stats before = stats_now();
    raise(SIGUSR1);
    pthread_join(waiter, nullptr);
    pthread_join(waker, nullptr);
    EXPECT_GE(stats_now().raw_calls_served - before.raw_calls_served, 2u);
  });
}

// loomkit's own system calls are never trapped, its ring's among them: more
// readiness waits finish at once than the ring's completion queue holds, and
// loomkit asks the kernel for the ones that overflowed (a trapped call
// inside loomkit, where SIGSYS may be blocked, would end the process).
int overflow_pipe[2];
void* poll_the_pipe(void*) {
  pollfd p{overflow_pipe[0], POLLIN, 0};
  return reinterpret_cast<void*>(static_cast<long>(poll(&p, 1, -1)));
}

TEST(RawCalls, LoomkitsOwnRingCallsAreNeverTrapped) {
  if (!trapped_here) GTEST_SKIP() << "raw calls are not trapped under a sanitizer";
  setenv("LOOMKIT_RAW_CALLS", "on", 1);
  setenv("LOOMKIT_IO", "uring", 1);
  in_child([] {
    constexpr int pollers = 17000;  // the completion queue holds 16384
    ASSERT_EQ(pipe(overflow_pipe), 0);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 16 * 1024);
    static pthread_t threads[pollers];
    for (pthread_t& t : threads) ASSERT_EQ(pthread_create(&t, &attr, poll_the_pipe, nullptr), 0);
    for (int i = 0; i < 20; ++i) sched_yield();  // every poller waits on the ring
    loomkit_stats before = stats_now();
    ASSERT_EQ(write(overflow_pipe[1], "x", 1), 1);
    int ready = 0;
    for (pthread_t& t : threads) {
      void* r = nullptr;
      pthread_join(t, &r);
      ready += r == reinterpret_cast<void*>(1L);
    }
    EXPECT_EQ(ready, pollers);
    EXPECT_EQ(stats_now().raw_calls_trapped, before.raw_calls_trapped);
  }, 60);
  unsetenv("LOOMKIT_IO");
}

}  // namespace
