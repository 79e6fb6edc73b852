// Micro-benchmarks of the threads calls, one source for both backends:
// bench_micro_loomkit links libloomkit.so ahead of libc, bench_micro_native
// the shim over the host's threads library.
//
// Google Benchmark runs here in its single-threaded mode only: every
// benchmark function, its timing loop and everything the library does
// (timers, counters, reporting) run on the initial thread. The other threads
// a case needs are made with pthread_create by the case itself, touch nothing
// but the threads calls and a few flags, and are joined before the case
// returns. Under loomkit all of them share the one kernel thread.
//
// Every case measures the process's CPU time (Google Benchmark reads it
// besides the real time that the figures come from): reading the calling
// thread's CPU-time clock instead would switch on loomkit's per-thread
// accounting, which the cases must not pay for unless they ask.
//
// Every case reports `ops_per_iter`, how many of the operations it is named
// after one pass of its loop makes; the time per operation is the time per
// iteration divided by it (loomkit-compare does that). Under loomkit the
// cases also report the runtime's own counters per iteration.

#include "loomkit.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "empty_call.h"

#ifdef LOOMKIT_BENCH_STATS
#include "base/stats.h"
#endif

namespace {

#ifdef LOOMKIT_BENCH_STATS
constexpr const char* backend_name = "loomkit";
#else
constexpr const char* backend_name = "native";
#endif

// A failed threads call makes the figures meaningless: stop at once.
void check(int result, const char* what) {
  if (result != 0) {
    std::fprintf(stderr, "bench_micro: %s failed with %d\n", what, result);
    std::exit(1);
  }
}

pthread_t start_thread(void* (*routine)(void*), void* arg) {
  pthread_t thread;
  check(pthread_create(&thread, nullptr, routine, arg), "pthread_create");
  return thread;
}

void join_thread(pthread_t thread) { check(pthread_join(thread, nullptr), "pthread_join"); }

// The runtime's counters over one run of a case, reported per iteration
// (loomkit only; for the host's library there is nothing to report).
#ifdef LOOMKIT_BENCH_STATS
class RuntimeCounters {
 public:
  RuntimeCounters() { loomkit_get_stats(&before_); }

  void report(benchmark::State& state) {
    loomkit_stats after;
    loomkit_get_stats(&after);
    auto per_iter = [&](std::uint64_t a, std::uint64_t b) {
      return static_cast<double>(b - a) / static_cast<double>(state.iterations());
    };
    state.counters["switches_per_iter"] = per_iter(before_.switches, after.switches);
    state.counters["preemptions_per_iter"] = per_iter(before_.preemptions, after.preemptions);
    state.counters["ticks_per_iter"] = per_iter(before_.ticks, after.ticks);
    state.counters["stacks_mapped"] =
        static_cast<double>(after.stacks_mapped - before_.stacks_mapped);
  }

 private:
  loomkit_stats before_{};
};
#else
class RuntimeCounters {
 public:
  void report(benchmark::State&) {}
};
#endif

void set_ops(benchmark::State& state, double ops_per_iter) {
  state.counters["ops_per_iter"] = ops_per_iter;
}

// ---------------------------------------------------------------------------
// Yield.

std::atomic<bool> partner_stop{false};

void* yield_until_stopped(void*) {
  while (!partner_stop.load(std::memory_order_acquire)) pthread_yield();
  return nullptr;
}

// Two ready threads hand the processor back and forth: each pass is the
// initial thread's yield plus the partner's, two yields in all.
void yield_pair(benchmark::State& state) {
  partner_stop.store(false, std::memory_order_relaxed);
  pthread_t partner = start_thread(yield_until_stopped, nullptr);
  pthread_yield();  // under loomkit the partner starts (and gets its stack) here
  RuntimeCounters counters;
  for (auto _ : state) pthread_yield();
  counters.report(state);
  partner_stop.store(true, std::memory_order_release);
  join_thread(partner);
  set_ops(state, 2);
}

// The same once the program has asked for a thread's CPU time: from then on
// every switch also charges the leaving thread's processor time. Registered
// last: the accounting stays on for the rest of the process.
void yield_pair_cpu_clocks(benchmark::State& state) {
  clockid_t clock;
  check(pthread_getcpuclockid(pthread_self(), &clock), "pthread_getcpuclockid");
  yield_pair(state);
}

// Nothing else is ready: the yield finds no one to hand over to.
void yield_alone(benchmark::State& state) {
  RuntimeCounters counters;
  for (auto _ : state) pthread_yield();
  counters.report(state);
  set_ops(state, 1);
}

// ---------------------------------------------------------------------------
// A scheduling point of the program's own. Under fifo it does nothing; run
// with LOOMKIT_SCHEDULE=random:1 it is a decision of the chosen schedule:
// alone, a draw among one thread; with a partner that also makes points,
// a draw among two, which switches half the time: each pass is then the
// initial thread's point and, on average, one of the partner's.

void schedule_point_alone(benchmark::State& state) {
  RuntimeCounters counters;
  for (auto _ : state) loomkit_schedule_point();
  counters.report(state);
  set_ops(state, 1);
}

void* schedule_points_until_stopped(void*) {
  while (!partner_stop.load(std::memory_order_acquire)) loomkit_schedule_point();
  return nullptr;
}

void schedule_point_partner(benchmark::State& state) {
  partner_stop.store(false, std::memory_order_relaxed);
  pthread_t partner = start_thread(schedule_points_until_stopped, nullptr);
  pthread_yield();
  RuntimeCounters counters;
  for (auto _ : state) loomkit_schedule_point();
  counters.report(state);
  partner_stop.store(true, std::memory_order_release);
  join_thread(partner);
  set_ops(state, 2);
}

// ---------------------------------------------------------------------------
// Uncontended mutex and the cost of a bare library call.

void lock_unlock(benchmark::State& state, bool errorcheck) {
  pthread_mutex_t mutex;
  pthread_mutexattr_t attr;
  check(pthread_mutexattr_init(&attr), "pthread_mutexattr_init");
  check(pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK), "pthread_mutexattr_settype");
  // The normal kind is made the way locktimer makes it, with no attributes.
  check(pthread_mutex_init(&mutex, errorcheck ? &attr : nullptr), "pthread_mutex_init");
  RuntimeCounters counters;
  for (auto _ : state) {
    pthread_mutex_lock(&mutex);
    pthread_mutex_unlock(&mutex);
  }
  counters.report(state);
  check(pthread_mutex_destroy(&mutex), "pthread_mutex_destroy");
  set_ops(state, 1);
}

void lock_unlock_normal(benchmark::State& state) { lock_unlock(state, false); }
void lock_unlock_errorcheck(benchmark::State& state) { lock_unlock(state, true); }

// Two calls of an empty function in another shared library: what a
// lock/unlock pair costs before either call does anything.
void empty_call_pair(benchmark::State& state) {
  int object = 0;
  for (auto _ : state) {
    loomkit_bench_empty(&object);
    loomkit_bench_empty(&object);
  }
  set_ops(state, 1);
}

// A system call that does next to nothing.
void getpid_call(benchmark::State& state) {
  RuntimeCounters counters;
  for (auto _ : state) benchmark::DoNotOptimize(getpid());
  counters.report(state);
  set_ops(state, 1);
}

// The clock programs read most: loomkit interposes clock_gettime (for the
// per-thread CPU-time clocks), and every other clock must stay as fast.
void clock_gettime_monotonic(benchmark::State& state) {
  RuntimeCounters counters;
  timespec ts;
  for (auto _ : state) {
    clock_gettime(CLOCK_MONOTONIC, &ts);
    benchmark::DoNotOptimize(ts);
  }
  counters.report(state);
  set_ops(state, 1);
}

// ---------------------------------------------------------------------------
// Creation.

void* return_at_once(void*) { return nullptr; }

double now_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Creation alone: a batch of threads is created under the clock, then joined
// outside it. Under loomkit none of them has run when it is counted.
constexpr int create_batch = 256;

void create(benchmark::State& state) {
  pthread_t threads[create_batch];
  RuntimeCounters counters;
  for (auto _ : state) {
    double start = now_seconds();
    for (pthread_t& t : threads) check(pthread_create(&t, nullptr, return_at_once, nullptr), "pthread_create");
    double end = now_seconds();
    for (pthread_t t : threads) join_thread(t);
    state.SetIterationTime(end - start);
  }
  counters.report(state);
  set_ops(state, create_batch);
}

// Create a thread that ends at once, and join it.
void create_join(benchmark::State& state) {
  RuntimeCounters counters;
  for (auto _ : state) join_thread(start_thread(return_at_once, nullptr));
  counters.report(state);
  set_ops(state, 1);
}

// The same, but the thread ends through pthread_exit, as spawntimer's do.
void* exit_at_once(void*) { pthread_exit(nullptr); }

void create_join_exit(benchmark::State& state) {
  RuntimeCounters counters;
  for (auto _ : state) join_thread(start_thread(exit_at_once, nullptr));
  counters.report(state);
  set_ops(state, 1);
}

// ---------------------------------------------------------------------------
// Handing a mutex between two threads.

// Both threads lock and unlock one mutex in a loop. Under loomkit an unlock
// hands the mutex straight to the waiting thread, so ownership alternates on
// every unlock; a library that lets the unlocker take the mutex back hands
// over less often. The figure is the time per change of owner, counted by
// the owners themselves inside the critical section.
struct Handoff {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  int last_owner = 0;
  std::int64_t changes = 0;
  bool stop = false;
};
Handoff handoff;

void* handoff_partner(void*) {
  for (;;) {
    pthread_mutex_lock(&handoff.mutex);
    if (handoff.stop) break;
    if (handoff.last_owner != 1) {
      handoff.last_owner = 1;
      ++handoff.changes;
    }
    pthread_mutex_unlock(&handoff.mutex);
  }
  pthread_mutex_unlock(&handoff.mutex);
  return nullptr;
}

void mutex_handoff(benchmark::State& state) {
  pthread_mutex_lock(&handoff.mutex);
  handoff.last_owner = 0;
  handoff.changes = 0;
  handoff.stop = false;
  pthread_t partner = start_thread(handoff_partner, nullptr);
  pthread_yield();  // the partner blocks on the held mutex
  RuntimeCounters counters;
  for (auto _ : state) {
    pthread_mutex_unlock(&handoff.mutex);
    pthread_mutex_lock(&handoff.mutex);
    if (handoff.last_owner != 0) {
      handoff.last_owner = 0;
      ++handoff.changes;
    }
  }
  counters.report(state);
  std::int64_t changes = handoff.changes;
  handoff.stop = true;
  pthread_mutex_unlock(&handoff.mutex);
  join_thread(partner);
  set_ops(state, static_cast<double>(changes) / static_cast<double>(state.iterations()));
}

// Two threads lock and unlock one mutex in a loop, with a critical section of
// one increment, beside two threads that compute and never block: what a
// program whose locks are short gets through while others keep the
// processor busy. Each pass is a fixed stretch of time on the initial
// thread's sleep; the figure is the time per lock, counted by the lockers
// inside the critical section.
struct Convoy {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  std::int64_t locks = 0;
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> spin_blocks{0};  // the spinners' share, to check they are not starved
};
Convoy convoy;

constexpr long convoy_pass_ns = 50'000'000;

void* convoy_locker(void*) {
  while (!convoy.stop.load(std::memory_order_relaxed)) {
    pthread_mutex_lock(&convoy.mutex);
    ++convoy.locks;
    pthread_mutex_unlock(&convoy.mutex);
  }
  return nullptr;
}

void* convoy_computer(void*) {
  std::uint64_t x = 1;
  while (!convoy.stop.load(std::memory_order_relaxed)) {
    for (int i = 0; i < 1024; ++i) {
      x = x * 6364136223846793005u + 1442695040888963407u;
      benchmark::DoNotOptimize(x);
    }
    convoy.spin_blocks.fetch_add(1, std::memory_order_relaxed);
  }
  return nullptr;
}

void mutex_convoy(benchmark::State& state) {
  convoy.locks = 0;
  convoy.spin_blocks.store(0, std::memory_order_relaxed);
  convoy.stop.store(false, std::memory_order_relaxed);
  pthread_t threads[4];
  for (int i = 0; i < 4; ++i) threads[i] = start_thread(i < 2 ? convoy_locker : convoy_computer, nullptr);
  RuntimeCounters counters;
  std::int64_t locks = 0;
  for (auto _ : state) {
    state.PauseTiming();
    pthread_mutex_lock(&convoy.mutex);
    std::int64_t before = convoy.locks;
    pthread_mutex_unlock(&convoy.mutex);
    state.ResumeTiming();
    timespec pass{0, convoy_pass_ns};
    nanosleep(&pass, nullptr);
    state.PauseTiming();
    pthread_mutex_lock(&convoy.mutex);
    locks += convoy.locks - before;
    pthread_mutex_unlock(&convoy.mutex);
    state.ResumeTiming();
  }
  counters.report(state);
  convoy.stop.store(true, std::memory_order_relaxed);
  for (pthread_t t : threads) join_thread(t);
  state.counters["spin_blocks_per_iter"] =
      static_cast<double>(convoy.spin_blocks.load(std::memory_order_relaxed)) /
      static_cast<double>(state.iterations());
  set_ops(state, static_cast<double>(locks) / static_cast<double>(state.iterations()));
}

// Strict turns through a mutex and a condition variable, which every library
// honours: each pass hands the turn to the partner and back, two handoffs.
struct PingPong {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
  int turn = 0;  // 1: the partner's
  bool stop = false;
};
PingPong pingpong;

void* pingpong_partner(void*) {
  pthread_mutex_lock(&pingpong.mutex);
  for (;;) {
    while (pingpong.turn != 1 && !pingpong.stop) pthread_cond_wait(&pingpong.cond, &pingpong.mutex);
    if (pingpong.stop) break;
    pingpong.turn = 0;
    pthread_cond_signal(&pingpong.cond);
  }
  pthread_mutex_unlock(&pingpong.mutex);
  return nullptr;
}

void cond_handoff(benchmark::State& state) {
  pingpong.turn = 0;
  pingpong.stop = false;
  pthread_t partner = start_thread(pingpong_partner, nullptr);
  pthread_mutex_lock(&pingpong.mutex);
  RuntimeCounters counters;
  for (auto _ : state) {
    pingpong.turn = 1;
    pthread_cond_signal(&pingpong.cond);
    while (pingpong.turn != 0) pthread_cond_wait(&pingpong.cond, &pingpong.mutex);
  }
  counters.report(state);
  pingpong.stop = true;
  pthread_cond_signal(&pingpong.cond);
  pthread_mutex_unlock(&pingpong.mutex);
  join_thread(partner);
  set_ops(state, 2);
}

// ---------------------------------------------------------------------------
// Futex round trips between two threads: a private futex wait and wake each
// way, made through the C library's syscall() (which loomkit interposes) or
// with the syscall instruction itself, as libgomp makes them (which loomkit
// has the kernel trap). One pass is one round trip.

long raw_futex(std::uint32_t* word, int op, std::uint32_t value) {
  long r;
  register long r10 asm("r10") = 0;
  register long r8 asm("r8") = 0;
  register long r9 asm("r9") = 0;
  asm volatile("syscall"
               : "=a"(r)
               : "a"(long{SYS_futex}), "D"(word), "S"(long{op}), "d"(long{value}), "r"(r10),
                 "r"(r8), "r"(r9)
               : "rcx", "r11", "memory");
  return r;
}

long libc_futex(std::uint32_t* word, int op, std::uint32_t value) {
  return syscall(SYS_futex, word, op, value, nullptr, nullptr, 0);
}

struct FutexPingPong {
  std::uint32_t ping = 0, pong = 0;
  std::atomic<bool> stop{false};
  long (*call)(std::uint32_t*, int, std::uint32_t) = nullptr;
};
FutexPingPong futex_pp;

// Waits while *word is 0, then takes the turn (sets it back to 0).
void take_turn(std::uint32_t* word) {
  while (__atomic_load_n(word, __ATOMIC_SEQ_CST) == 0 && !futex_pp.stop)
    futex_pp.call(word, FUTEX_WAIT_PRIVATE, 0);
  __atomic_store_n(word, 0, __ATOMIC_SEQ_CST);
}

void give_turn(std::uint32_t* word) {
  __atomic_store_n(word, 1, __ATOMIC_SEQ_CST);
  futex_pp.call(word, FUTEX_WAKE_PRIVATE, 1);
}

void* futex_partner(void*) {
  for (;;) {
    take_turn(&futex_pp.ping);
    if (futex_pp.stop) break;
    give_turn(&futex_pp.pong);
  }
  return nullptr;
}

void futex_round_trip(benchmark::State& state, long (*call)(std::uint32_t*, int, std::uint32_t)) {
  futex_pp.ping = futex_pp.pong = 0;
  futex_pp.stop = false;
  futex_pp.call = call;
  pthread_t partner = start_thread(futex_partner, nullptr);
  RuntimeCounters counters;
  for (auto _ : state) {
    give_turn(&futex_pp.ping);
    take_turn(&futex_pp.pong);
  }
  counters.report(state);
  futex_pp.stop = true;
  give_turn(&futex_pp.ping);
  join_thread(partner);
  set_ops(state, 1);
}

void futex_round_trip_libc(benchmark::State& s) { futex_round_trip(s, libc_futex); }
void futex_round_trip_raw(benchmark::State& s) { futex_round_trip(s, raw_futex); }

// ---------------------------------------------------------------------------
// Preemption: a thread that never yields, timed over a fixed amount of work.
// Alone, nothing else is ready and loomkit's timer stays off; with a ready
// partner the timer runs, and at every quantum the spinner is preempted, the
// partner yields back, and the spinner goes on. The difference between the
// two is what preemption costs the spinner (loomkit-compare also runs the
// partner case with LOOMKIT_QUANTUM_US=0 and with a short quantum, where the
// cost of one preemption stands out of the noise).

constexpr std::uint64_t spin_steps = 1u << 22;

void spin_once() {
  std::uint64_t x = 1;
  for (std::uint64_t i = 0; i < spin_steps; ++i) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    benchmark::DoNotOptimize(x);
  }
}

void spin_alone(benchmark::State& state) {
  RuntimeCounters counters;
  for (auto _ : state) spin_once();
  counters.report(state);
  set_ops(state, 1);
}

void spin_ready_partner(benchmark::State& state) {
  partner_stop.store(false, std::memory_order_relaxed);
  pthread_t partner = start_thread(yield_until_stopped, nullptr);
  pthread_yield();
  RuntimeCounters counters;
  for (auto _ : state) spin_once();
  counters.report(state);
  partner_stop.store(true, std::memory_order_release);
  join_thread(partner);
  set_ops(state, 1);
}

// The host's own price of a timer signal: the same spinner, alone, with a
// POSIX timer that sends an empty handler a signal every 100 us. No threads
// library takes part (the signal is not loomkit's), so this is the floor
// under any preemption driven by a timer signal on this machine.
std::atomic<std::uint64_t> signals_seen{0};

void count_signal(int) { signals_seen.fetch_add(1, std::memory_order_relaxed); }

void spin_timer_signal(benchmark::State& state) {
  const int signo = SIGRTMIN + 1;
  struct sigaction action {}, previous {};
  action.sa_handler = count_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(signo, &action, &previous);
  sigevent event{};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = signo;
  timer_t timer;
  if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) {
    state.SkipWithError("timer_create failed");
    return;
  }
  itimerspec every{{0, 100'000}, {0, 100'000}};
  timer_settime(timer, 0, &every, nullptr);
  std::uint64_t before = signals_seen.load(std::memory_order_relaxed);
  for (auto _ : state) spin_once();
  std::uint64_t after = signals_seen.load(std::memory_order_relaxed);
  timer_delete(timer);
  sigaction(signo, &previous, nullptr);
  state.counters["signals_per_iter"] =
      static_cast<double>(after - before) / static_cast<double>(state.iterations());
  set_ops(state, 1);
}

// ---------------------------------------------------------------------------
// Input and output between threads.

// One byte back and forth between two threads, over a socket pair or a pair
// of pipes: each pass is one round trip. Under loomkit the partner parks in
// its read and the initial thread's write wakes it.
struct Channel {
  int mine_read, mine_write, theirs_read, theirs_write;
};

Channel socket_channel() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::exit(1);
  return {sv[0], sv[0], sv[1], sv[1]};
}

Channel pipe_channel() {
  int there[2], back[2];
  if (pipe(there) != 0 || pipe(back) != 0) std::exit(1);
  return {back[0], there[1], there[0], back[1]};
}

void close_channel(const Channel& c) {
  for (int fd : {c.mine_read, c.mine_write, c.theirs_read, c.theirs_write}) close(fd);
}

// The ping-pong's reads and writes: the C library's (under loomkit:
// loomkit's), or made with the syscall instruction itself (pingpong/pipe_raw:
// under loomkit trapped and served, each a SIGSYS).
long libc_transfer(long n, int fd, char* b) {
  return n == SYS_read ? read(fd, b, 1) : write(fd, b, 1);
}
long raw_transfer(long n, int fd, char* b) {
  long r;
  asm volatile("syscall" : "=a"(r) : "a"(n), "D"(long{fd}), "S"(b), "d"(1L) : "rcx", "r11", "memory");
  return r;
}
long (*transfer)(long, int, char*) = libc_transfer;

void* bounce(void* arg) {
  auto c = static_cast<Channel*>(arg);
  char b;
  while (transfer(SYS_read, c->theirs_read, &b) == 1 && b != 'q')
    if (transfer(SYS_write, c->theirs_write, &b) != 1) break;
  return nullptr;
}

void ping_pong(benchmark::State& state, Channel c) {
  pthread_t partner = start_thread(bounce, &c);
  char b = 'p';
  RuntimeCounters counters;
  for (auto _ : state) {
    if (transfer(SYS_write, c.mine_write, &b) != 1 || transfer(SYS_read, c.mine_read, &b) != 1) {
      state.SkipWithError("ping-pong failed");
      break;
    }
  }
  counters.report(state);
  b = 'q';
  if (write(c.mine_write, &b, 1) != 1) std::exit(1);
  join_thread(partner);
  close_channel(c);
  set_ops(state, 1);
}

void ping_pong_socketpair(benchmark::State& state) { ping_pong(state, socket_channel()); }
void ping_pong_pipe(benchmark::State& state) { ping_pong(state, pipe_channel()); }
void ping_pong_pipe_raw(benchmark::State& state) {
  transfer = raw_transfer;
  ping_pong(state, pipe_channel());
  transfer = libc_transfer;
}

// A stream through a pipe to another thread, 1 GiB per pass in writes of
// 64 KiB; the figure is per byte.
constexpr std::size_t stream_bytes = std::size_t{1} << 30;
constexpr std::size_t stream_chunk = 64 * 1024;

void* drain(void* arg) {
  int fd = *static_cast<int*>(arg);
  static char sink[stream_chunk];
  while (read(fd, sink, sizeof sink) > 0) {
  }
  return nullptr;
}

void stream_pipe(benchmark::State& state) {
  int p[2];
  if (pipe(p) != 0) std::exit(1);
  pthread_t reader = start_thread(drain, &p[0]);
  static char chunk[stream_chunk];
  RuntimeCounters counters;
  for (auto _ : state) {
    for (std::size_t sent = 0; sent < stream_bytes; sent += stream_chunk)
      if (write(p[1], chunk, sizeof chunk) != static_cast<ssize_t>(sizeof chunk)) std::exit(1);
  }
  counters.report(state);
  close(p[1]);
  join_thread(reader);
  close(p[0]);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream_bytes));
  set_ops(state, static_cast<double>(stream_bytes));
}

// An echo server and its clients in one process over loopback TCP: one
// thread per connection on each side; clients send 32-byte requests and
// wait for each answer. A pass is `batch` requests, counted by the clients.
struct Echo {
  int listener = -1;
  sockaddr_in address{};
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t progressed = PTHREAD_COND_INITIALIZER;
  long answered = 0;
  long target = 0;
  bool stop = false;
};
Echo echo;
constexpr long echo_batch = 2000;

void* echo_connection(void* arg) {
  int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
  char buf[32];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, MSG_WAITALL)) == static_cast<ssize_t>(sizeof buf))
    if (send(fd, buf, sizeof buf, 0) != static_cast<ssize_t>(sizeof buf)) break;
  close(fd);
  return nullptr;
}

void* echo_client(void* arg) {
  int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
  char buf[32] = "request";
  for (;;) {
    pthread_mutex_lock(&echo.mutex);
    bool stop = echo.stop;
    pthread_mutex_unlock(&echo.mutex);
    if (stop) break;
    if (send(fd, buf, sizeof buf, 0) != static_cast<ssize_t>(sizeof buf) ||
        recv(fd, buf, sizeof buf, MSG_WAITALL) != static_cast<ssize_t>(sizeof buf))
      break;
    pthread_mutex_lock(&echo.mutex);
    if (++echo.answered >= echo.target) pthread_cond_signal(&echo.progressed);
    pthread_mutex_unlock(&echo.mutex);
  }
  close(fd);
  return nullptr;
}

void echo_server(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  echo.listener = socket(AF_INET, SOCK_STREAM, 0);
  echo.address.sin_family = AF_INET;
  echo.address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  echo.address.sin_port = 0;
  socklen_t len = sizeof echo.address;
  if (bind(echo.listener, reinterpret_cast<sockaddr*>(&echo.address), sizeof echo.address) != 0 ||
      listen(echo.listener, 4096) != 0 ||
      getsockname(echo.listener, reinterpret_cast<sockaddr*>(&echo.address), &len) != 0) {
    state.SkipWithError("cannot listen on loopback");
    return;
  }
  echo.answered = 0;
  echo.target = 1L << 62;
  echo.stop = false;
  std::vector<pthread_t> threads;
  for (int i = 0; i < connections; ++i) {
    int c = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(c, reinterpret_cast<sockaddr*>(&echo.address), sizeof echo.address) != 0) std::exit(1);
    int s = accept(echo.listener, nullptr, nullptr);
    if (s < 0) std::exit(1);
    threads.push_back(start_thread(echo_connection, reinterpret_cast<void*>(std::intptr_t{s})));
    threads.push_back(start_thread(echo_client, reinterpret_cast<void*>(std::intptr_t{c})));
  }
  RuntimeCounters counters;
  for (auto _ : state) {
    pthread_mutex_lock(&echo.mutex);
    echo.target = echo.answered + echo_batch;
    while (echo.answered < echo.target) pthread_cond_wait(&echo.progressed, &echo.mutex);
    pthread_mutex_unlock(&echo.mutex);
  }
  counters.report(state);
  pthread_mutex_lock(&echo.mutex);
  echo.stop = true;
  pthread_mutex_unlock(&echo.mutex);
  for (pthread_t t : threads) join_thread(t);
  close(echo.listener);
  set_ops(state, echo_batch);
}

// Calls that do not block: a read of one byte from a pipe that has data (and
// the write that puts it there), and a read of 256 bytes of a cached file,
// through the C library's entry point (under loomkit: loomkit's) and as a
// bare system call. `with_waiter`: another thread is parked on I/O, so
// loomkit takes its try-first path instead of calling the kernel as it is.
long bare_syscall(long n, long a, long b, long c, long d = 0) {
  long r;
  register long r10 asm("r10") = d;
  asm volatile("syscall" : "=a"(r) : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
  return r;
}

struct Waiter {
  int p[2] = {-1, -1};
  pthread_t thread{};
  bool on = false;
  static void* wait(void* arg) {
    char b;
    ssize_t n = read(static_cast<Waiter*>(arg)->p[0], &b, 1);
    (void)n;
    return nullptr;
  }
  explicit Waiter(bool with) : on(with) {
    if (!on) return;
    if (pipe(p) != 0) std::exit(1);
    thread = start_thread(wait, this);
    pthread_yield();
  }
  ~Waiter() {
    if (!on) return;
    if (write(p[1], "x", 1) != 1) std::exit(1);
    join_thread(thread);
    close(p[0]);
    close(p[1]);
  }
};

void ready_pipe(benchmark::State& state, bool bare, bool with_waiter) {
  Waiter waiter(with_waiter);
  int p[2];
  if (pipe(p) != 0) std::exit(1);
  char b = 'x';
  for (auto _ : state) {
    if (bare) {
      bare_syscall(SYS_write, p[1], reinterpret_cast<long>(&b), 1);
      bare_syscall(SYS_read, p[0], reinterpret_cast<long>(&b), 1);
    } else {
      benchmark::DoNotOptimize(write(p[1], &b, 1));
      benchmark::DoNotOptimize(read(p[0], &b, 1));
    }
  }
  close(p[0]);
  close(p[1]);
  set_ops(state, 1);
}

void cached_file(benchmark::State& state, bool bare, bool with_waiter) {
  Waiter waiter(with_waiter);
  int fd = open("/proc/self/exe", O_RDONLY);
  char buf[256];
  for (auto _ : state) {
    if (bare)
      bare_syscall(SYS_pread64, fd, reinterpret_cast<long>(buf), sizeof buf, 0);
    else
      benchmark::DoNotOptimize(pread(fd, buf, sizeof buf, 0));
  }
  close(fd);
  set_ops(state, 1);
}

// vfork of a child that ends at once, and the wait for it, in a process
// holding the argument's MiB (written, so resident): a copy of the process
// would cost in proportion, the parent's memory lent to the child would not.
void vfork_exit(benchmark::State& state) {
  static std::vector<char> held;
  held.assign(static_cast<std::size_t>(state.range(0)) << 20, 1);
  for (auto _ : state) {
    pid_t pid = vfork();
    if (pid == 0) _exit(0);
    int status;
    waitpid(pid, &status, 0);
  }
  held.clear();
  held.shrink_to_fit();
  set_ops(state, 1);
}

// Stdio on a stream nobody holds: a line into /dev/null (fully buffered,
// written out every 4 KiB), a character into it, a line out of a memory
// stream (no descriptor). With a waiter, another thread is parked on I/O
// beside it, so the call is one that may have to wait.
void stdio_fputs(benchmark::State& state, bool with_waiter) {
  Waiter waiter(with_waiter);
  FILE* f = std::fopen("/dev/null", "w");
  if (!f) std::exit(1);
  for (auto _ : state) benchmark::DoNotOptimize(std::fputs("a line of thirty-two bytes....\n", f));
  std::fclose(f);
  set_ops(state, 1);
}

void stdio_putc(benchmark::State& state, bool with_waiter) {
  Waiter waiter(with_waiter);
  FILE* f = std::fopen("/dev/null", "w");
  if (!f) std::exit(1);
  for (auto _ : state) benchmark::DoNotOptimize(std::putc('x', f));
  std::fclose(f);
  set_ops(state, 1);
}

void stdio_fgets(benchmark::State& state, bool with_waiter) {
  Waiter waiter(with_waiter);
  static char text[64 * 32];
  for (std::size_t i = 0; i < sizeof text; ++i) text[i] = i % 32 == 31 ? '\n' : 'a';
  FILE* f = fmemopen(text, sizeof text, "r");
  if (!f) std::exit(1);
  char line[64];
  for (auto _ : state) {
    if (!std::fgets(line, sizeof line, f)) {
      std::rewind(f);
      continue;
    }
    benchmark::DoNotOptimize(line);
  }
  std::fclose(f);
  set_ops(state, 1);
}

void stdio_fputs_alone(benchmark::State& s) { stdio_fputs(s, false); }
void stdio_fputs_waiter(benchmark::State& s) { stdio_fputs(s, true); }
void stdio_putc_alone(benchmark::State& s) { stdio_putc(s, false); }
void stdio_putc_waiter(benchmark::State& s) { stdio_putc(s, true); }
void stdio_fgets_alone(benchmark::State& s) { stdio_fgets(s, false); }
void stdio_fgets_waiter(benchmark::State& s) { stdio_fgets(s, true); }

void ready_pipe_call(benchmark::State& s) { ready_pipe(s, false, false); }
void ready_pipe_call_waiter(benchmark::State& s) { ready_pipe(s, false, true); }
void ready_pipe_bare(benchmark::State& s) { ready_pipe(s, true, false); }
void cached_file_call(benchmark::State& s) { cached_file(s, false, false); }
void cached_file_call_waiter(benchmark::State& s) { cached_file(s, false, true); }
void cached_file_bare(benchmark::State& s) { cached_file(s, true, false); }

}  // namespace

BENCHMARK(yield_pair)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(yield_alone)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(lock_unlock_normal)->Name("lock_unlock/normal")->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(lock_unlock_errorcheck)->Name("lock_unlock/errorcheck")->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(schedule_point_alone)->Name("schedule_point/alone")->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(schedule_point_partner)->Name("schedule_point/ready_partner")->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(empty_call_pair)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(getpid_call)->Name("getpid")->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(clock_gettime_monotonic)->Name("clock_gettime/monotonic")->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(create)->MeasureProcessCPUTime()->UseManualTime();
BENCHMARK(create_join)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(create_join_exit)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(mutex_handoff)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(mutex_convoy)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(cond_handoff)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(futex_round_trip_libc)->Name("futex_round_trip/syscall")->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(futex_round_trip_raw)->Name("futex_round_trip/raw")->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(spin_alone)->Name("spin/alone")->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(spin_ready_partner)->Name("spin/ready_partner")->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(spin_timer_signal)->Name("spin/timer_signal")->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(ping_pong_socketpair)->Name("pingpong/socketpair")->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(ping_pong_pipe)->Name("pingpong/pipe")->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(ping_pong_pipe_raw)->Name("pingpong/pipe_raw")->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(stream_pipe)->Name("stream/pipe")->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(echo_server)->Name("echo")->Arg(1)->Arg(100)->Arg(1000)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(ready_pipe_call)->Name("ready_pipe/call")->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(ready_pipe_call_waiter)->Name("ready_pipe/call_with_waiter")->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(ready_pipe_bare)->Name("ready_pipe/bare")->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(cached_file_call)->Name("cached_file/call")->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(cached_file_call_waiter)->Name("cached_file/call_with_waiter")->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(cached_file_bare)->Name("cached_file/bare")->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(vfork_exit)->Arg(0)->Arg(256)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(stdio_fputs_alone)->Name("stdio/fputs_devnull")->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(stdio_fputs_waiter)->Name("stdio/fputs_devnull_with_waiter")->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(stdio_putc_alone)->Name("stdio/putc_devnull")->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(stdio_putc_waiter)->Name("stdio/putc_devnull_with_waiter")->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(stdio_fgets_alone)->Name("stdio/fgets_memory")->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(stdio_fgets_waiter)->Name("stdio/fgets_memory_with_waiter")->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(yield_pair_cpu_clocks)->Name("yield_pair/cpu_clocks_on")->MeasureProcessCPUTime()->UseRealTime();

int main(int argc, char** argv) {
  pthread_init();
  benchmark::AddCustomContext("backend", backend_name);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
