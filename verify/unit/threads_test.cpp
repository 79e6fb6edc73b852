// Thread lifecycle on loomkit: yield order, join and detach, many ended
// threads, errno per thread.
#include "loomkit.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "base/stats.h"

namespace {

loomkit_stats stats_now() {
  loomkit_stats s;
  loomkit_get_stats(&s);
  return s;
}

std::string order;

void* record_and_yield(void* arg) {
  char letter = *static_cast<const char*>(arg);
  for (int i = 0; i < 3; ++i) {
    order += letter;
    pthread_yield();
  }
  return nullptr;
}

TEST(Yield, RunsEveryReadyThreadInFifoOrderBeforeTheCallerGoesOn) {
  order.clear();
  static const char letters[] = "abc";
  pthread_t t[3];
  for (int i = 0; i < 3; ++i) ASSERT_EQ(pthread_create(&t[i], nullptr, record_and_yield, (void*)&letters[i]), 0);
  // Nothing has run yet: creation only makes a thread ready.
  EXPECT_EQ(order, "");
  pthread_yield();
  EXPECT_EQ(order, "abc");
  sched_yield();  // glibc's name for the same call
  EXPECT_EQ(order, "abcabc");
  for (pthread_t h : t) ASSERT_EQ(pthread_join(h, nullptr), 0);
  EXPECT_EQ(order, "abcabcabc");
}

TEST(Yield, WithNothingElseReadyReturnsAtOnce) {
  auto before = stats_now().switches;
  for (int i = 0; i < 1000; ++i) pthread_yield();
  EXPECT_EQ(stats_now().switches, before);
}

// The kernel answers sched_yield with an error of our choosing here, so
// whether the call reached it shows in the result.
constexpr int yield_marker = 77;

void refuse_sched_yield_in_the_kernel() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_sched_yield, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | yield_marker),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
    std::_Exit(3);
}

bool partner_ran;

[[noreturn]] void yield_alone_and_with_a_partner() {
  refuse_sched_yield_in_the_kernel();
  errno = 0;
  int alone = sched_yield();  // nothing else ready: the processor goes to other processes
  int alone_errno = errno;
  int fast = pthread_yield();  // the suite's call stays in loomkit
  pthread_t t;
  pthread_create(&t, nullptr, [](void*) -> void* { partner_ran = true; return nullptr; }, nullptr);
  int with_partner = sched_yield();  // another loomkit thread is ready: it runs instead
  std::fprintf(stderr, "alone %d errno %d, pthread_yield %d, with a partner %d (it ran: %d)\n", alone, alone_errno,
               fast, with_partner, partner_ran);
  std::_Exit(0);
}

TEST(YieldDeathTest, SchedYieldWithNoOtherThreadReadyGivesUpTheProcessor) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(yield_alone_and_with_a_partner(), testing::ExitedWithCode(0),
              "alone -1 errno 77, pthread_yield 0, with a partner 0 \\(it ran: 1\\)");
}

TEST(Concurrency, TheHintIsKeptAndANegativeOneRefused) {
  EXPECT_EQ(pthread_getconcurrency(), 0) << "none set";
  for (int level : {4, 1, 0}) {
    EXPECT_EQ(pthread_setconcurrency(level), 0);
    EXPECT_EQ(pthread_getconcurrency(), level);
  }
  ASSERT_EQ(pthread_setconcurrency(3), 0);
  EXPECT_EQ(pthread_setconcurrency(-1), EINVAL);
  EXPECT_EQ(pthread_getconcurrency(), 3) << "a refused level changes nothing";
  pthread_setconcurrency(0);
}

void* return_arg(void* arg) { return arg; }
void* exit_with_arg(void* arg) {
  pthread_exit(arg);
}
void* yield_then_return(void* arg) {
  pthread_yield();
  return arg;
}

TEST(Join, DeliversTheExitValueUnchanged) {
  struct Case {
    void* (*routine)(void*);
    bool yield_before_join;
  };
  for (Case c : {Case{return_arg, false}, Case{exit_with_arg, false}, Case{yield_then_return, false},
                 Case{return_arg, true}, Case{exit_with_arg, true}}) {
    int marker;
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, c.routine, &marker), 0);
    if (c.yield_before_join) pthread_yield();  // the thread has ended before the join
    void* result = nullptr;
    ASSERT_EQ(pthread_join(t, &result), 0);
    EXPECT_EQ(result, &marker);
  }
}

pthread_t main_handle;
int proxy_join_result;
void* join_main(void*) {
  proxy_join_result = pthread_join(main_handle, nullptr);
  return nullptr;
}

TEST(Join, RefusesWhatCanNeverSucceed) {
  EXPECT_EQ(pthread_join(pthread_self(), nullptr), EDEADLK);
  EXPECT_EQ(pthread_join(pthread_t{0}, nullptr), ESRCH);
  EXPECT_EQ(pthread_join(pthread_t{0xdeadbeef12345}, nullptr), ESRCH);

  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, return_arg, nullptr), 0);
  ASSERT_EQ(pthread_join(t, nullptr), 0);
  EXPECT_EQ(pthread_join(t, nullptr), ESRCH) << "a joined thread's handle is stale";

  ASSERT_EQ(pthread_create(&t, nullptr, return_arg, nullptr), 0);
  ASSERT_EQ(pthread_detach(t), 0);
  EXPECT_EQ(pthread_join(t, nullptr), EINVAL);
  pthread_yield();  // lets it end; its control block goes back to the pool

  // A thread that joins the joiner: the second join would deadlock.
  main_handle = pthread_self();
  ASSERT_EQ(pthread_create(&t, nullptr, yield_then_return, nullptr), 0);
  pthread_t proxy;
  ASSERT_EQ(pthread_create(&proxy, nullptr, join_main, nullptr), 0);
  pthread_yield();  // the proxy now waits to join us
  EXPECT_EQ(pthread_join(proxy, nullptr), EDEADLK);
  ASSERT_EQ(pthread_join(t, nullptr), 0);
}

TEST(Detach, BothFormsAndTheirErrors) {
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, return_arg, nullptr), 0);
  EXPECT_EQ(pthread_detach(&t), 0);  // the suite's form, by address
  EXPECT_EQ(pthread_detach(t), EINVAL);
  pthread_yield();
  EXPECT_EQ(pthread_detach(t), ESRCH) << "a detached thread that ended is gone";

  ASSERT_EQ(pthread_create(&t, nullptr, return_arg, nullptr), 0);
  pthread_yield();  // ended, not yet joined
  EXPECT_EQ(pthread_detach(t), 0);
  EXPECT_EQ(pthread_join(t, nullptr), ESRCH);

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  ASSERT_EQ(pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED), 0);
  ASSERT_EQ(pthread_create(&t, &attr, return_arg, nullptr), 0);
  EXPECT_EQ(pthread_join(t, nullptr), EINVAL);
  pthread_yield();
}

void* end_at_once(void*) { return nullptr; }

TEST(Create, TenThousandEndedUnjoinedThreadsCostOnlyControlBlocks) {
  auto before = stats_now();
  for (int i = 0; i < 10000; ++i) {
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, end_at_once, nullptr), 0) << "creation " << i;
    pthread_yield();  // it runs and ends; nobody joins it
  }
  auto after = stats_now();
  EXPECT_EQ(after.threads_created - before.threads_created, 10000u);
  // Each ended thread gave its stack back: the pool needed one more, or a
  // few on a slow run, where a thread preempted before it ended still holds
  // its stack when the next one starts.
  EXPECT_LE(after.stacks_mapped - before.stacks_mapped, 4u);
}

int threads_that_ran = 0;
void* count_and_end(void*) {
  ++threads_that_ran;
  return nullptr;
}

TEST(Create, ThreadsThatNeverRanHaveNoStack) {
  auto before = stats_now();
  threads_that_ran = 0;
  pthread_t t[1000];
  for (auto& h : t) ASSERT_EQ(pthread_create(&h, nullptr, count_and_end, nullptr), 0);
  // Usually none has run yet; a slow run may be preempted while creating,
  // and each thread that ran may have needed a stack.
  EXPECT_LT(threads_that_ran, 1000);
  EXPECT_LE(stats_now().stacks_mapped - before.stacks_mapped, std::uint64_t(threads_that_ran));
  for (auto h : t) ASSERT_EQ(pthread_join(h, nullptr), 0);
}

void* set_errno_and_yield(void* arg) {
  int mine = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  errno = mine;
  for (int i = 0; i < 5; ++i) {
    pthread_yield();
    if (errno != mine) return reinterpret_cast<void*>(1);
  }
  return nullptr;
}

TEST(Errno, IsKeptPerThreadAcrossSwitches) {
  pthread_t t[4];
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(pthread_create(&t[i], nullptr, set_errno_and_yield, reinterpret_cast<void*>(intptr_t{100 + i})), 0);
  errno = 7;
  pthread_yield();
  EXPECT_EQ(errno, 7);
  for (auto h : t) {
    void* r;
    ASSERT_EQ(pthread_join(h, &r), 0);
    EXPECT_EQ(r, nullptr);
  }
  EXPECT_EQ(errno, 7);
}

#if defined(__x86_64__)
// Each thread's floating-point control: the SSE control and status register
// (rounding, flush-to-zero, denormals-are-zero, exception masks and flags)
// and the x87 control word (precision, rounding, masks), as a thread sets
// them with fesetround, feenableexcept or directly.
struct FpControl {
  unsigned mxcsr;
  unsigned short x87;
};

FpControl fp_control() {
  FpControl c;
  asm volatile("stmxcsr %0" : "=m"(c.mxcsr));
  asm volatile("fnstcw %0" : "=m"(c.x87));
  return c;
}

void set_fp_control(const FpControl& c) {
  asm volatile("ldmxcsr %0" : : "m"(c.mxcsr));
  asm volatile("fldcw %0" : : "m"(c.x87));
}

const FpControl fp_controls[] = {
    {0x1f80, 0x037f},           // the defaults
    {0x1f80 | 0x6000, 0x0f7f},  // round toward zero, both units
    {0x1f80 | 0x8040, 0x007f},  // flush-to-zero and denormals-are-zero; x87 single precision
    {0x1f80 & ~0x0200u, 0x037e},  // divide-by-zero trap unmasked (SSE), invalid trap unmasked (x87)
    {0x1f80 | 0x4000 | 0x0021, 0x077f},  // round up; inexact and invalid flags raised; x87 round down
};

void* keep_fp_control_across_yields(void* arg) {
  const FpControl& mine = fp_controls[reinterpret_cast<intptr_t>(arg)];
  set_fp_control(mine);
  for (int i = 0; i < 2000; ++i) {
    pthread_yield();
    FpControl now = fp_control();
    if (now.mxcsr != mine.mxcsr || now.x87 != mine.x87) {
      set_fp_control(fp_controls[0]);
      return reinterpret_cast<void*>(1);
    }
  }
  set_fp_control(fp_controls[0]);
  return nullptr;
}

TEST(Switch, KeepsEachThreadsFloatingPointControlAndFlags) {
  constexpr int n = sizeof fp_controls / sizeof fp_controls[0];
  pthread_t t[n];
  for (int i = 0; i < n; ++i)
    ASSERT_EQ(pthread_create(&t[i], nullptr, keep_fp_control_across_yields,
                             reinterpret_cast<void*>(intptr_t{i})), 0);
  FpControl before = fp_control();
  pthread_yield();
  FpControl after = fp_control();
  EXPECT_EQ(after.mxcsr, before.mxcsr);
  EXPECT_EQ(after.x87, before.x87);
  for (int i = 0; i < n; ++i) {
    void* r;
    ASSERT_EQ(pthread_join(t[i], &r), 0);
    EXPECT_EQ(r, nullptr) << "thread with control " << i << " saw another thread's";
  }
}
#endif

TEST(Self, NamesTheRunningThread) {
  static pthread_t seen;
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, [](void*) -> void* { seen = pthread_self(); return nullptr; }, nullptr), 0);
  ASSERT_EQ(pthread_join(t, nullptr), 0);
  EXPECT_TRUE(pthread_equal(seen, t));
  EXPECT_FALSE(pthread_equal(seen, pthread_self()));
}

// A program that keeps a handle in an int (ctypes' default result type, a
// log line's %x) still tells its threads apart, as with the host's handles.
TEST(Self, TheLowHalfOfEachLiveThreadsHandleIsItsOwnAndNotZero) {
  constexpr int n = 8;
  static pthread_barrier_t all_here;
  static unsigned low[n + 1];
  pthread_barrier_init(&all_here, nullptr, n + 1);
  pthread_t t[n];
  for (long i = 0; i < n; ++i)
    ASSERT_EQ(pthread_create(&t[i], nullptr, [](void* arg) -> void* {
      low[reinterpret_cast<long>(arg)] = static_cast<unsigned>(pthread_self());
      pthread_barrier_wait(&all_here);
      return nullptr;
    }, reinterpret_cast<void*>(i)), 0);
  low[n] = static_cast<unsigned>(pthread_self());
  pthread_barrier_wait(&all_here);
  for (pthread_t thread : t) ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_barrier_destroy(&all_here);
  for (int i = 0; i <= n; ++i) {
    EXPECT_NE(low[i], 0u) << "thread " << i;
    for (int j = 0; j < i; ++j) EXPECT_NE(low[i], low[j]) << "threads " << j << " and " << i;
  }
}

// A thread's id (gettid) is its own while it lives, as a language runtime's
// native thread id must be; the initial thread's is the process id; and every
// call that takes a thread id accepts each thread's.
struct IdsSeen {
  pid_t by_gettid = 0;
  pid_t by_syscall = 0;
  pthread_t handle{};
};
constexpr int id_threads = 4;
IdsSeen ids_seen[id_threads];
pthread_barrier_t ids_taken, ids_used;
volatile pid_t handled_on = 0;
void note_handling_thread(int) { handled_on = gettid(); }

TEST(ThreadIds, EachLiveThreadHasItsOwnAndTheCallsThatTakeOneAcceptIt) {
  EXPECT_EQ(gettid(), getpid());
  EXPECT_EQ(syscall(SYS_gettid), getpid());
  pthread_barrier_init(&ids_taken, nullptr, id_threads + 1);
  pthread_barrier_init(&ids_used, nullptr, id_threads + 1);
  pthread_t t[id_threads];
  for (long i = 0; i < id_threads; ++i)
    ASSERT_EQ(pthread_create(&t[i], nullptr, [](void* arg) -> void* {
      IdsSeen& mine = ids_seen[reinterpret_cast<long>(arg)];
      mine = {gettid(), static_cast<pid_t>(syscall(SYS_gettid)), pthread_self()};
      pthread_barrier_wait(&ids_taken);
      pthread_barrier_wait(&ids_used);  // alive until every call was made
      return nullptr;
    }, reinterpret_cast<void*>(i)), 0);
  pthread_barrier_wait(&ids_taken);
  signal(SIGUSR1, note_handling_thread);
  for (int i = 0; i < id_threads; ++i) {
    SCOPED_TRACE(i);
    pid_t tid = ids_seen[i].by_gettid;
    EXPECT_EQ(ids_seen[i].by_syscall, tid);
    EXPECT_NE(tid, getpid());
    EXPECT_GT(tid, 0);
    for (int j = 0; j < i; ++j) EXPECT_NE(ids_seen[j].by_gettid, tid) << "thread " << j;

    cpu_set_t set;
    pthread_getaffinity_np(pthread_self(), sizeof set, &set);
    timer_t timer;
    sigevent to_thread{};
    to_thread.sigev_notify = SIGEV_THREAD_ID;
    to_thread.sigev_signo = SIGUSR2;
    to_thread._sigev_un._tid = tid;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    f_owner_ex owner{F_OWNER_TID, tid};
    sched_param param{};
    timespec ts;
    struct Call {
      const char* name;
      long result;
    };
    int nice = getpriority(PRIO_PROCESS, 0);
    const Call calls[] = {
        {"sched_getaffinity", sched_getaffinity(tid, sizeof set, &set)},
        {"sched_setaffinity", sched_setaffinity(tid, sizeof set, &set)},
        {"syscall sched_getaffinity", syscall(SYS_sched_getaffinity, tid, sizeof set, &set) > 0 ? 0 : -1},
        {"sched_getscheduler", sched_getscheduler(tid) == SCHED_OTHER ? 0 : -1},
        {"sched_getparam", sched_getparam(tid, &param)},
        {"sched_rr_get_interval", sched_rr_get_interval(tid, &ts)},
        {"getpriority", getpriority(PRIO_PROCESS, static_cast<id_t>(tid)) == nice ? 0 : -1},
        {"setpriority", setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice)},
        {"syscall getpriority", syscall(SYS_getpriority, PRIO_PROCESS, tid) == 20 - nice ? 0 : -1},
        {"timer_create SIGEV_THREAD_ID", timer_create(CLOCK_MONOTONIC, &to_thread, &timer)},
        {"F_SETOWN_EX", fcntl(fds[0], F_SETOWN_EX, &owner)},
        {"tgkill, signal 0", tgkill(getpid(), tid, 0)},
        // A thread's id names its process too, as the kernel has it.
        {"kill, signal 0", kill(tid, 0)},
        {"sigqueue, signal 0", sigqueue(tid, 0, sigval{})},
        // The kernel's shape of a thread's CPU-time clock: CPUCLOCK_PERTHREAD | CPUCLOCK_SCHED.
        {"clock_gettime of the thread's CPU clock", clock_gettime(static_cast<clockid_t>(~tid << 3 | 6), &ts)},
    };
    for (const Call& c : calls) EXPECT_EQ(c.result, 0) << c.name << ": " << std::strerror(errno);
    timer_delete(timer);
    close(fds[0]);
    close(fds[1]);

    // A signal sent by id runs its handler on the thread the id names.
    using Send = long (*)(pid_t);
    const std::pair<const char*, Send> sends[] = {
        {"tgkill", [](pid_t id) -> long { return tgkill(getpid(), id, SIGUSR1); }},
        {"syscall tgkill", [](pid_t id) { return syscall(SYS_tgkill, getpid(), id, SIGUSR1); }},
        {"syscall tkill", [](pid_t id) { return syscall(SYS_tkill, id, SIGUSR1); }},
    };
    for (const auto& [name, send] : sends) {
      handled_on = 0;
      EXPECT_EQ(send(tid), 0) << name;
      for (int spins = 0; handled_on == 0 && spins < 1000; ++spins) pthread_yield();
      EXPECT_EQ(handled_on, tid) << name;
    }
  }
  signal(SIGUSR1, SIG_DFL);
  pthread_barrier_wait(&ids_used);
  for (pthread_t thread : t) ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_barrier_destroy(&ids_taken);
  pthread_barrier_destroy(&ids_used);
  // An ended thread's id names nobody, for a thread made since on its slot too.
  pthread_t later;
  ASSERT_EQ(pthread_create(&later, nullptr, [](void*) -> void* { return nullptr; }, nullptr), 0);
  for (const IdsSeen& ended : ids_seen) {
    errno = 0;
    EXPECT_EQ(tgkill(getpid(), ended.by_gettid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    cpu_set_t set;
    EXPECT_EQ(sched_getaffinity(ended.by_gettid, sizeof set, &set), -1);
  }
  ASSERT_EQ(pthread_join(later, nullptr), 0);
}

// The child of a fork made by any thread has one thread, whose id is the
// child's process id, as on the host.
TEST(ThreadIds, AForksChildFromAnotherThreadHasTheProcessIdAsItsThreadId) {
  pthread_t t;
  static int status;
  ASSERT_EQ(pthread_create(&t, nullptr, [](void*) -> void* {
    pid_t mine = gettid();
    pid_t child = fork();
    if (child == 0) _exit(gettid() == getpid() && syscall(SYS_gettid) == getpid() && mine != getpid() ? 0 : 1);
    waitpid(child, &status, 0);
    return nullptr;
  }, nullptr), 0);
  ASSERT_EQ(pthread_join(t, nullptr), 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Attributes, PolicyAndStackSize) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  int policy = -1;
  pthread_attr_getschedpolicy(&attr, &policy);
  EXPECT_EQ(policy, SCHED_OTHER);
  for (int p : {SCHED_FIFO, SCHED_RR, SCHED_OTHER, SCHED_IO}) {
    EXPECT_EQ(pthread_attr_setschedpolicy(&attr, p), 0);
    pthread_attr_getschedpolicy(&attr, &policy);
    EXPECT_EQ(policy, p);
  }
  EXPECT_EQ(pthread_attr_setschedpolicy(&attr, 12345), EINVAL);
  EXPECT_EQ(pthread_attr_setstacksize(&attr, 1), EINVAL);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 1 << 20), 0);
  pthread_t t;
  // A thread with a 1 MiB stack can use most of it.
  ASSERT_EQ(pthread_create(&t, &attr, [](void*) -> void* {
    volatile char big[900 * 1024];
    for (std::size_t i = 0; i < sizeof big; i += 4096) big[i] = 1;
    return reinterpret_cast<void*>(1);  // a stack too small would have faulted
  }, nullptr), 0);
  void* r;
  ASSERT_EQ(pthread_join(t, &r), 0);
  EXPECT_EQ(r, reinterpret_cast<void*>(1));
}

}  // namespace

namespace {

pthread_mutex_t park_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t park_cond = PTHREAD_COND_INITIALIZER;
bool released;
int parked;

void* park_until_released(void*) {
  pthread_mutex_lock(&park_mutex);
  ++parked;
  while (!released) pthread_cond_wait(&park_cond, &park_mutex);
  pthread_mutex_unlock(&park_mutex);
  return nullptr;
}

TEST(Scale, AHundredThousandParkedThreadsAllWakeAndJoin) {
#if defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer each thread that allocates once (its TLS block's
  // vector) warms a per-thread allocator cache of ASan's: about 160 KiB a
  // parked thread, 16 GB for a hundred thousand.
  constexpr int n = 25'000;
#else
  constexpr int n = 100'000;
#endif
  // Guardless stacks: guarded ones cost two kernel memory mappings each,
  // and the kernel allows about 65000.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setguardsize(&attr, 0);
  static pthread_t handles[n];
  for (int i = 0; i < n; ++i) ASSERT_EQ(pthread_create(&handles[i], &attr, park_until_released, nullptr), 0) << i;
  while (parked < n) pthread_yield();
  pthread_mutex_lock(&park_mutex);
  released = true;
  pthread_cond_broadcast(&park_cond);
  pthread_mutex_unlock(&park_mutex);
  for (pthread_t h : handles) ASSERT_EQ(pthread_join(h, nullptr), 0);
}

}  // namespace

namespace {

TEST(Attributes, GetattrDescribesTheThreadsStack) {
  pthread_attr_t attr;
  void* addr = nullptr;
  size_t size = 0;
  ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
  ASSERT_EQ(pthread_attr_getstack(&attr, &addr, &size), 0);
  // The frame address, not a local's: under AddressSanitizer's
  // detect_stack_use_after_return, locals live on a fake stack elsewhere.
  auto here = static_cast<char*>(__builtin_frame_address(0));
  EXPECT_GE(here, static_cast<char*>(addr)) << "the initial thread's stack";
  EXPECT_LT(here, static_cast<char*>(addr) + size);

  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, [](void*) -> void* {
    pthread_attr_t mine;
    void* base;
    size_t bytes;
    pthread_getattr_np(pthread_self(), &mine);
    pthread_attr_getstack(&mine, &base, &bytes);
    auto frame = static_cast<char*>(__builtin_frame_address(0));
    bool inside = frame >= static_cast<char*>(base) && frame < static_cast<char*>(base) + bytes;
    return reinterpret_cast<void*>(inside ? 1 : 2);
  }, nullptr), 0);
  void* r;
  ASSERT_EQ(pthread_join(t, &r), 0);
  EXPECT_EQ(r, reinterpret_cast<void*>(1));
  EXPECT_EQ(pthread_getattr_np(t, &attr), ESRCH);
}

}  // namespace

namespace {

void* yield_once(void*) {
  pthread_yield();
  return nullptr;
}

// Regression: a thread that ends while the next one to run has never run
// used to switch to it on top of its fresh context, whose entry then read a
// garbage argument and crashed.
TEST(Create, AThreadEndingIntoOneThatNeverRanHandsOverCleanly) {
  pthread_t t[3];
  for (auto& h : t) ASSERT_EQ(pthread_create(&h, nullptr, yield_once, nullptr), 0);
  for (auto h : t) ASSERT_EQ(pthread_join(h, nullptr), 0);
  // Three stacks are pooled now; two threads that end at once follow each
  // other straight from one's end into the other's first run.
  pthread_t u[2];
  for (auto& h : u) ASSERT_EQ(pthread_create(&h, nullptr, end_at_once, nullptr), 0);
  pthread_yield();
  for (auto h : u) ASSERT_EQ(pthread_join(h, nullptr), 0);
}

}  // namespace
