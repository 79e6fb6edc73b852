// Signal behaviour probes. Built twice: against loomkit and against the
// host's threads library, so that what loomkit is held to is what the host
// does. Each probe is a small program of its own: `signal_probes NAME` runs
// one, prints "ok" and exits 0 when every check held (a failed check is
// named on standard error, exit status 1). signal_probes_test.cpp runs them
// as child processes with a time limit, on both backends; checks that hold
// on loomkit only are marked ON_LOOMKIT.
#include <fcntl.h>
#include <linux/futex.h>
#include <mqueue.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef ON_LOOMKIT
#include "base/stats.h"
#endif

// The old BSD and System V calls are tried too: real programs still use them.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

bool failed = false;
#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      failed = true;                                                           \
      return;                                                                  \
    }                                                                          \
  } while (0)
#define CHECK_MSG(cond, ...)                                                   \
  do {                                                                         \
    if (!(cond)) {                                                             \
      std::fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__, __LINE__, #cond); \
      std::fprintf(stderr, __VA_ARGS__);                                       \
      std::fputc('\n', stderr);                                                \
      failed = true;                                                           \
      return;                                                                  \
    }                                                                          \
  } while (0)

double now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

void spin_ms(double ms) {
  double until = now_ms() + ms;
  while (now_ms() < until) {
  }
}

// Waits (sleeping in steps of a millisecond) until flag is set; false after
// `limit_ms`.
bool wait_until(const std::atomic<int>& flag, double limit_ms = 2000) {
  double until = now_ms() + limit_ms;
  while (!flag.load()) {
    if (now_ms() > until) return false;
    usleep(1000);
  }
  return true;
}

void on(int signo, void (*handler)(int), int flags = 0, std::initializer_list<int> masked = {}) {
  struct sigaction act {};
  act.sa_handler = handler;
  act.sa_flags = flags;
  sigemptyset(&act.sa_mask);
  for (int s : masked) sigaddset(&act.sa_mask, s);
  sigaction(signo, &act, nullptr);
}

sigset_t set_of(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  return set;
}

void block(std::initializer_list<int> signals) {
  sigset_t set = set_of(signals);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void unblock(std::initializer_list<int> signals) {
  sigset_t set = set_of(signals);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

bool blocked_now(int signo) {
  sigset_t set;
  pthread_sigmask(SIG_BLOCK, nullptr, &set);
  return sigismember(&set, signo) == 1;
}

// The calling kernel thread's mask, as the kernel reports it.
unsigned long kernel_blocked() {
  FILE* f = std::fopen("/proc/thread-self/status", "r");
  char line[256];
  unsigned long mask = 0;
  while (f && std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "SigBlk:", 7) == 0) mask = std::strtoul(line + 7, nullptr, 16);
  if (f) std::fclose(f);
  return mask;
}
unsigned long kbit(int signo) { return 1ul << (signo - 1); }

pthread_t start(void* (*fn)(void*), void* arg = nullptr) {
  pthread_t t;
  if (pthread_create(&t, nullptr, fn, arg) != 0) std::abort();
  return t;
}

// Sends signo to this process from another process after `delay_ms`: a
// signal from outside, which the kernel delivers.
// The sender is not this process's child (a child's end would send SIGCHLD,
// which loomkit takes into account): the child it forks does the sending.
void send_from_outside(int signo, int delay_ms) {
  pid_t parent = getpid();
  pid_t child = fork();
  if (child == 0) {
    if (fork() == 0) {
      struct timespec d{delay_ms / 1000, (delay_ms % 1000) * 1'000'000L};
      syscall(SYS_nanosleep, &d, nullptr);
      syscall(SYS_kill, parent, signo);
    }
    _exit(0);
  }
  waitpid(child, nullptr, 0);
}

void reap_children() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// A thread that keeps another thread ready the whole time (so that loomkit's
// tick runs), until told to stop.
std::atomic<int> spinning{0};
void* spinner(void*) {
  while (spinning.load()) {
  }
  return nullptr;
}
struct Spinner {
  pthread_t t;
  Spinner() {
    spinning = 1;
    t = start(spinner);
  }
  ~Spinner() {
    spinning = 0;
    pthread_join(t, nullptr);
  }
};

std::atomic<int> handled{0};
std::atomic<pthread_t> handled_by{};
void note_handled(int) {
  handled_by = pthread_self();
  handled.fetch_add(1);
}

// --- A signal for a blocked thread: its handler runs at once, and the wait
// then does what Linux does -------------------------------------------------

pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_rwlock_t rwlock = PTHREAD_RWLOCK_INITIALIZER;
pthread_barrier_t barrier;
pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
std::atomic<int> cond_flag{0};
sem_t sem;
sem_t joinee_go;
pthread_t joinee;
std::uint32_t futex_word;
int wait_pipe[2];
void open_wait_pipe() {
  if (pipe(wait_pipe) != 0) std::abort();
}
long read_wait_pipe() {
  char c;
  ssize_t n = read(wait_pipe[0], &c, 1);
  return n == 1 ? 0L : n == 0 ? -1L : long(errno);
}
void write_wait_pipe() {
  if (write(wait_pipe[1], "x", 1) != 1) std::abort();
}

struct WaitCase {
  const char* name;
  void (*prepare)();    // makes the wait block (runs in the main thread)
  long (*wait)();       // the blocking call (in the signalled thread); its result
  void (*release)();    // lets a wait that goes on end
  int flags;            // of the SIGUSR1 handler
  bool goes_on;         // the wait continues after the handler
  long result;          // what the call returns (after release when it goes on)
};

void nothing() {}
void* joinee_main(void*) {
  sem_wait(&joinee_go);
  return nullptr;
}

timespec in_seconds(clockid_t clock, int s) {
  timespec ts;
  clock_gettime(clock, &ts);
  ts.tv_sec += s;
  return ts;
}

const WaitCase wait_cases[] = {
    {"mutex", [] { pthread_mutex_lock(&mutex); }, [] { return long(pthread_mutex_lock(&mutex)); },
     [] { pthread_mutex_unlock(&mutex); }, 0, true, 0},
    {"rwlock_write", [] { pthread_rwlock_wrlock(&rwlock); },
     [] { return long(pthread_rwlock_wrlock(&rwlock)); }, [] { pthread_rwlock_unlock(&rwlock); }, 0,
     true, 0},
    {"rwlock_read", [] { pthread_rwlock_wrlock(&rwlock); },
     [] { return long(pthread_rwlock_rdlock(&rwlock)); }, [] { pthread_rwlock_unlock(&rwlock); }, 0,
     true, 0},
    {"barrier", [] { pthread_barrier_init(&barrier, nullptr, 2); },
     [] {
       int r = pthread_barrier_wait(&barrier);
       return long(r == PTHREAD_BARRIER_SERIAL_THREAD ? 0 : r);
     },
     [] { pthread_barrier_wait(&barrier); }, 0, true, 0},
    {"join", [] { sem_init(&joinee_go, 0, 0), joinee = start(joinee_main); },
     [] { return long(pthread_join(joinee, nullptr)); }, [] { sem_post(&joinee_go); }, 0, true, 0},
    {"cond_wait",
     [] { cond_flag = 0; },
     [] {
       pthread_mutex_lock(&mutex);
       int r = 0;
       while (!cond_flag && r == 0) r = pthread_cond_wait(&cond, &mutex);
       pthread_mutex_unlock(&mutex);
       return long(r);
     },
     [] {
       pthread_mutex_lock(&mutex);
       cond_flag = 1;
       pthread_cond_signal(&cond);
       pthread_mutex_unlock(&mutex);
     },
     0, true, 0},
    {"sem_wait", [] { sem_init(&sem, 0, 0); },
     [] { return sem_wait(&sem) == 0 ? 0L : long(errno); }, [] { sem_post(&sem); }, 0, false, EINTR},
    {"sem_wait_restarted", [] { sem_init(&sem, 0, 0); },
     [] { return sem_wait(&sem) == 0 ? 0L : long(errno); }, [] { sem_post(&sem); }, SA_RESTART, true,
     0},
    {"sem_timedwait_even_restarted", [] { sem_init(&sem, 0, 0); },
     [] {
       timespec at = in_seconds(CLOCK_REALTIME, 20);
       return sem_timedwait(&sem, &at) == 0 ? 0L : long(errno);
     },
     nothing, SA_RESTART, false, EINTR},
    {"sleep", nothing, [] { return long(sleep(20)); }, nothing, SA_RESTART, false, 19},
    {"usleep", nothing, [] { return usleep(10'000'000) == 0 ? 0L : long(errno); }, nothing, SA_RESTART,
     false, EINTR},
    {"nanosleep",
     nothing,
     [] {
       timespec d{20, 0}, left{};
       if (nanosleep(&d, &left) == 0) return 0L;
       return errno == EINTR && left.tv_sec == 19 ? long(EINTR) : -1L;
     },
     nothing, SA_RESTART, false, EINTR},
    {"clock_nanosleep",
     nothing,
     [] {
       timespec d{20, 0}, left{};
       int r = clock_nanosleep(CLOCK_MONOTONIC, 0, &d, &left);
       return r == EINTR && left.tv_sec == 19 ? long(EINTR) : long(r ? -r : -1);
     },
     nothing, SA_RESTART, false, EINTR},
    {"futex_wait",
     [] { futex_word = 0; },
     [] {
       long r = syscall(SYS_futex, &futex_word, FUTEX_WAIT_PRIVATE, 0u, nullptr, nullptr, 0);
       return r == 0 ? 0L : long(errno);
     },
     nothing, 0, false, EINTR},
    {"sigwaitinfo_other_signal",
     nothing,
     [] {
       sigset_t set = set_of({SIGUSR2});
       pthread_sigmask(SIG_BLOCK, &set, nullptr);
       return sigwaitinfo(&set, nullptr) > 0 ? 0L : long(errno);
     },
     nothing, SA_RESTART, false, EINTR},
    {"pause", nothing, [] { return pause() == 0 ? 0L : long(errno); }, nothing, SA_RESTART, false, EINTR},
    {"read", open_wait_pipe, read_wait_pipe, write_wait_pipe, 0, false, EINTR},
    {"read_restarted", open_wait_pipe, read_wait_pipe, write_wait_pipe, SA_RESTART, true, 0},
    {"poll_even_restarted",
     open_wait_pipe,
     [] {
       pollfd p{wait_pipe[0], POLLIN, 0};
       return poll(&p, 1, 20'000) == 1 ? 0L : long(errno);
     },
     nothing, SA_RESTART, false, EINTR},
    {"sigsuspend",
     nothing,
     [] {
       sigset_t none = set_of({});
       return sigsuspend(&none) == 0 ? 0L : long(errno);
     },
     nothing, SA_RESTART, false, EINTR},
};

const WaitCase* the_case;
std::atomic<int> wait_done{0};
std::atomic<long> wait_result{0};
void* run_wait(void*) {
  wait_result = the_case->wait();
  wait_done = 1;
  return nullptr;
}

void interrupted_wait(const WaitCase& c) {
  the_case = &c;
  on(SIGUSR1, note_handled, c.flags);
  Spinner busy;  // loomkit's tick runs all along, and must not end any wait
  c.prepare();
  pthread_t t = start(run_wait);
  usleep(200'000);
  CHECK_MSG(!wait_done, "the wait ended by itself (result %ld)", wait_result.load());
  double sent = now_ms();
  CHECK(pthread_kill(t, SIGUSR1) == 0);
  CHECK_MSG(wait_until(handled), "the handler did not run");
  double late = now_ms() - sent;
  CHECK_MSG(late < 500, "the handler ran %.0f ms after the signal", late);
  CHECK(pthread_equal(handled_by, t));
  if (c.goes_on) {
    usleep(100'000);
    CHECK_MSG(!wait_done, "the wait ended after the handler (result %ld)", wait_result.load());
    c.release();
  }
  CHECK_MSG(wait_until(wait_done), "the wait did not end");
  pthread_join(t, nullptr);
  CHECK_MSG(wait_result == c.result, "result %ld, expected %ld", wait_result.load(), c.result);
}

// --- Handlers and masks -----------------------------------------------------

// A long handler while another thread is ready: that thread's mask is its
// own whatever the handler's.
std::atomic<int> go{0};
std::atomic<int> ran_during_handler{0};
std::atomic<int> in_long_handler{0};
std::atomic<unsigned long> other_kernel_mask{0};
std::atomic<int> other_saw_blocked{0};

void long_handler(int) {
  in_long_handler = 1;
  sched_yield();
  spin_ms(30);  // ticks land in the handler's own code
  in_long_handler = 0;
}

void* watch_masks(void*) {
  while (!go) {
    if (in_long_handler) ran_during_handler = 1;
    sched_yield();
  }
  other_kernel_mask = kernel_blocked();
  other_saw_blocked = blocked_now(SIGUSR1) || blocked_now(SIGUSR2);
  return nullptr;
}

void handler_mask_stays_with_its_thread() {
  struct sigaction act {};
  act.sa_handler = long_handler;
  sigemptyset(&act.sa_mask);
  sigaddset(&act.sa_mask, SIGUSR2);
  sigaction(SIGUSR1, &act, nullptr);
  pthread_t t = start(watch_masks);
  sched_yield();
  raise(SIGUSR1);
  go = 1;
  pthread_join(t, nullptr);
  CHECK(!(other_kernel_mask & (kbit(SIGUSR1) | kbit(SIGUSR2))));
  CHECK(!other_saw_blocked);
  CHECK(!(kernel_blocked() & (kbit(SIGUSR1) | kbit(SIGUSR2))));
#ifdef ON_LOOMKIT
  CHECK_MSG(!ran_during_handler, "another thread ran while the handler was running");
#endif
}

void exit_in_handler(int) { pthread_exit(reinterpret_cast<void*>(7)); }

void* raise_and_exit(void*) {
  raise(SIGUSR1);
  return nullptr;
}

void* report_mask(void*) {
  return reinterpret_cast<void*>(kernel_blocked() & (kbit(SIGUSR1) | kbit(SIGUSR2)));
}

void thread_ending_in_handler_leaves_no_mask() {
  struct sigaction act {};
  act.sa_handler = exit_in_handler;
  sigemptyset(&act.sa_mask);
  sigaddset(&act.sa_mask, SIGUSR2);
  sigaction(SIGUSR1, &act, nullptr);
  void* r;
  pthread_join(start(raise_and_exit), &r);
  CHECK(r == reinterpret_cast<void*>(7));
  CHECK(!(kernel_blocked() & (kbit(SIGUSR1) | kbit(SIGUSR2))));
  CHECK(!blocked_now(SIGUSR1));
  void* later;
  pthread_join(start(report_mask), &later);
  CHECK(later == nullptr);
}

// Handlers nest as the kernel nests them; a signal raised in its own handler
// waits until that handler returns.
std::string order;
int outer_calls = 0;
void nested_inner(int) { order += "[2]"; }
void nested_outer(int) {
  order += "[1";
  raise(SIGUSR2);  // not masked: runs now, inside
  if (++outer_calls == 1) raise(SIGUSR1);  // masked: runs after this one returns
  order += "]";
}

void handlers_nest() {
  on(SIGUSR1, nested_outer);
  on(SIGUSR2, nested_inner);
  raise(SIGUSR1);
  CHECK_MSG(order == "[1[2]][1[2]]", "order %s", order.c_str());
}

// Flags and the BSD and System V forms.
std::atomic<int> blocked_inside{-1}, other_blocked_inside{-1};
void look_at_mask(int) {
  blocked_inside = blocked_now(SIGUSR1);
  other_blocked_inside = blocked_now(SIGUSR2);
}

void action_flags() {
  on(SIGUSR1, look_at_mask, 0, {SIGUSR2});
  raise(SIGUSR1);
  CHECK(blocked_inside == 1 && other_blocked_inside == 1);
  on(SIGUSR1, look_at_mask, SA_NODEFER);
  raise(SIGUSR1);
  CHECK(blocked_inside == 0 && other_blocked_inside == 0);
  CHECK(!blocked_now(SIGUSR1) && !blocked_now(SIGUSR2));

  on(SIGUSR1, look_at_mask, SA_RESETHAND);
  raise(SIGUSR1);
  struct sigaction now {};
  sigaction(SIGUSR1, nullptr, &now);
  CHECK(now.sa_handler == SIG_DFL);

  CHECK(signal(SIGUSR1, look_at_mask) == SIG_DFL);
  sigaction(SIGUSR1, nullptr, &now);
  CHECK(now.sa_handler == look_at_mask && (now.sa_flags & SA_RESTART));
  raise(SIGUSR1);
  CHECK(blocked_inside == 1);
  CHECK(siginterrupt(SIGUSR1, 1) == 0);
  sigaction(SIGUSR1, nullptr, &now);
  CHECK(!(now.sa_flags & SA_RESTART));

  CHECK(sysv_signal(SIGUSR1, look_at_mask) == look_at_mask);
  raise(SIGUSR1);
  CHECK(blocked_inside == 0);
  sigaction(SIGUSR1, nullptr, &now);
  CHECK(now.sa_handler == SIG_DFL);

  CHECK(sigset(SIGUSR1, SIG_HOLD) == SIG_DFL);
  CHECK(blocked_now(SIGUSR1));
  CHECK(sigset(SIGUSR1, look_at_mask) == SIG_HOLD);
  CHECK(!blocked_now(SIGUSR1));

  CHECK(sigaction(SIGKILL, &now, nullptr) == -1 && errno == EINVAL);
  CHECK(sigaction(65, &now, nullptr) == -1 && errno == EINVAL);
  CHECK(signal(0, SIG_IGN) == SIG_ERR && errno == EINVAL);
}

// siglongjmp out of a handler: the saved mask is back, and threads go on
// switching and being preempted; a plain longjmp keeps the handler's mask.
sigjmp_buf jump_back;
jmp_buf plain_jump_back;
void jump_out(int) { siglongjmp(jump_back, 1); }
void plain_jump_out(int) { longjmp(plain_jump_back, 1); }
std::atomic<int> other_ran{0};
void* set_other_ran(void*) {
  other_ran = 1;
  return nullptr;
}

void longjmp_out_of_handler() {
  on(SIGUSR1, jump_out);
  int jumps = 0;
  if (sigsetjmp(jump_back, 1) == 0) raise(SIGUSR1);
  ++jumps;
  CHECK(jumps == 1);
  CHECK(!blocked_now(SIGUSR1));
  CHECK(!(kernel_blocked() & kbit(SIGUSR1)));
  pthread_t t = start(set_other_ran);
  pthread_join(t, nullptr);
  CHECK(other_ran);
  // Preemption too: spin until a ready thread has run.
  other_ran = 0;
  if (sigsetjmp(jump_back, 1) == 0) raise(SIGUSR1);
  t = start(set_other_ran);
  double until = now_ms() + 2000;
  while (!other_ran && now_ms() < until) {
  }
  CHECK_MSG(other_ran, "no other thread ran after a handler was left by siglongjmp");
  pthread_join(t, nullptr);

  on(SIGUSR1, plain_jump_out);
  if (setjmp(plain_jump_back) == 0) raise(SIGUSR1);
  CHECK(blocked_now(SIGUSR1));
  CHECK(kernel_blocked() & kbit(SIGUSR1));
  unblock({SIGUSR1});
}

// A fault's handler runs on the faulting thread, and can leave by siglongjmp.
sigjmp_buf fault_back;
std::atomic<pthread_t> faulted_on{};
void on_segv(int) {
  faulted_on = pthread_self();
  siglongjmp(fault_back, 1);
}
volatile int* no_access;  // a page mapped with no access
void* fault_twice(void*) {
  for (int i = 0; i < 2; ++i)
    if (sigsetjmp(fault_back, 1) == 0) *no_access = 1;
  return reinterpret_cast<void*>(1);
}

void fault_handler() {
  no_access = static_cast<volatile int*>(
      mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  CHECK(no_access != MAP_FAILED);
  on(SIGSEGV, on_segv);
  void* r;
  pthread_t t = start(fault_twice);
  pthread_join(t, &r);
  CHECK(r == reinterpret_cast<void*>(1));
  CHECK(pthread_equal(faulted_on, t));
}

// --- Who gets which signal --------------------------------------------------

void* report_pending(void*) {
  sigset_t p;
  sigpending(&p);
  return reinterpret_cast<void*>(intptr_t{sigismember(&p, SIGUSR1) * 2 + blocked_now(SIGUSR1)});
}

void new_thread_has_no_pending_signals() {
  on(SIGUSR1, note_handled);
  block({SIGUSR1});
  raise(SIGUSR1);
  sigset_t p;
  sigpending(&p);
  CHECK(sigismember(&p, SIGUSR1));
  void* r;
  pthread_join(start(report_pending), &r);
  CHECK_MSG(r == reinterpret_cast<void*>(1), "new thread: pending*2 + blocked = %ld",
            long(reinterpret_cast<intptr_t>(r)));
  CHECK(handled == 0);
  unblock({SIGUSR1});
  CHECK(handled == 1);
  CHECK(pthread_equal(handled_by, pthread_self()));
}

std::atomic<int> acceptor_ready{0};
void* accept_and_pause(void*) {
  unblock({SIGUSR1});
  acceptor_ready = 1;
  while (!handled) pause();
  return nullptr;
}

// kill of our own pid (or a signal from another process) goes to the thread
// that does not block it, while the one that sent it spins.
void process_signal(bool from_outside) {
  on(SIGUSR1, note_handled);
  block({SIGUSR1});
  pthread_t t = start(accept_and_pause);
  CHECK(wait_until(acceptor_ready));
  usleep(50'000);
  if (from_outside)
    send_from_outside(SIGUSR1, 20);
  else
    CHECK(kill(getpid(), SIGUSR1) == 0);
  double until = now_ms() + 2000;
  while (!handled && now_ms() < until) {
  }
  CHECK_MSG(handled, "the thread that does not block the signal never ran its handler");
  CHECK(pthread_equal(handled_by, t));
  pthread_join(t, nullptr);
  reap_children();
}

// The sigwait idiom: every thread blocks SIGTERM (whose default would end
// the process), one waits for it.
std::atomic<int> waited_signal{0};
void* wait_for_term(void*) {
  sigset_t set = set_of({SIGTERM});
  int s = 0;
  if (sigwait(&set, &s) == 0) waited_signal = s;
  return nullptr;
}

void sigwait_takes_process_signal(bool from_outside) {
  block({SIGTERM});
  pthread_t t = start(wait_for_term);
  usleep(50'000);
  if (from_outside)
    send_from_outside(SIGTERM, 20);
  else
    kill(getpid(), SIGTERM);
  double until = now_ms() + 2000;
  while (!waited_signal && now_ms() < until) {
  }
  CHECK_MSG(waited_signal == SIGTERM, "sigwait got %d", waited_signal.load());
  pthread_join(t, nullptr);
  reap_children();
}

// Real-time signals queue, with their values; sigtimedwait times out without
// loomkit's tick cutting it short.
std::atomic<int> queued_values{0};
void* wait_queued(void*) {
  sigset_t set = set_of({SIGRTMIN + 1});
  siginfo_t info;
  for (int i = 0; i < 3; ++i)
    if (sigwaitinfo(&set, &info) == SIGRTMIN + 1 && info.si_code == SI_QUEUE &&
        info.si_value.sival_int == 40 + i)
      queued_values.fetch_add(1);
  return nullptr;
}

void queued_signals() {
  block({SIGRTMIN + 1, SIGUSR2});
  for (int i = 0; i < 3; ++i) CHECK(sigqueue(getpid(), SIGRTMIN + 1, sigval{40 + i}) == 0);
  pthread_join(start(wait_queued), nullptr);
  CHECK_MSG(queued_values == 3, "%d of 3 queued values came", queued_values.load());
  queued_values = 0;
  pthread_t t = start(wait_queued);
  usleep(50'000);
  for (int i = 0; i < 3; ++i) CHECK(pthread_sigqueue(t, SIGRTMIN + 1, sigval{40 + i}) == 0);
  pthread_join(t, nullptr);
  CHECK(queued_values == 3);

  Spinner busy;
  sigset_t set = set_of({SIGUSR2});
  timespec wait{0, 300'000'000};
  double t0 = now_ms();
  CHECK(sigtimedwait(&set, nullptr, &wait) == -1 && errno == EAGAIN);
  CHECK_MSG(now_ms() - t0 >= 290, "sigtimedwait ended after %.0f ms", now_ms() - t0);
  timespec zero{0, 0}, bad{0, 2'000'000'000};
  CHECK(sigtimedwait(&set, nullptr, &zero) == -1 && errno == EAGAIN);
  CHECK(sigtimedwait(&set, nullptr, &bad) == -1 && errno == EINVAL);
}

void* quick(void*) { return nullptr; }

void pthread_kill_edges() {
  pthread_t t = start(quick);
  usleep(50'000);  // ended, not joined
  CHECK(pthread_kill(t, 0) == 0);
  CHECK(pthread_kill(t, SIGUSR1) == 0);
  CHECK(pthread_kill(pthread_self(), 65) == EINVAL);
  CHECK(pthread_kill(pthread_self(), -1) == EINVAL);
  CHECK(pthread_kill(pthread_self(), 0) == 0);
  CHECK(raise(65) == -1 && errno == EINVAL);
  CHECK(kill(getpid(), 65) == -1 && errno == EINVAL);
  pthread_join(t, nullptr);
#ifdef ON_LOOMKIT
  CHECK(pthread_kill(t, 0) == ESRCH);  // a stale handle (on the host: undefined)
  struct sigaction act {};
  act.sa_handler = SIG_DFL;
  CHECK(sigaction(SIGRTMIN + 6, &act, nullptr) == -1 && errno == EINVAL);
  CHECK(signal(SIGRTMIN + 6, SIG_DFL) == SIG_ERR);
  CHECK(kill(getpid(), SIGRTMIN + 6) == -1 && errno == EINVAL);
  CHECK(pthread_kill(pthread_self(), SIGRTMIN + 6) == EINVAL);
#endif
}

// The default action of a signal sent to one thread ends the process.
void* wait_on_sem(void*) {
  sem_wait(&sem);
  return nullptr;
}
void default_action_ends_process() {
  sem_init(&sem, 0, 0);
  pthread_t t = start(wait_on_sem);
  usleep(50'000);
  pthread_kill(t, SIGTERM);
  usleep(2'000'000);
}

// A signal every thread blocks stays pending for the process; the first
// thread to unblock it takes it (here: its default action).
void pending_until_unblocked() {
  block({SIGTERM});
  sem_init(&sem, 0, 0);
  pthread_t t = start(wait_on_sem);
  kill(getpid(), SIGTERM);
  usleep(100'000);
  sigset_t p;
  sigpending(&p);
  if (!sigismember(&p, SIGTERM)) std::_Exit(3);
  unblock({SIGTERM});
  pthread_join(t, nullptr);
}

// A fork's child starts with nothing pending; the parent keeps its own.
void fork_child_has_no_pending_signals() {
  on(SIGUSR1, note_handled);
  block({SIGUSR1});
  raise(SIGUSR1);
  pid_t child = fork();
  if (child == 0) {
    sigset_t p;
    sigpending(&p);
    bool had = sigismember(&p, SIGUSR1);
    unblock({SIGUSR1});
    _exit(had ? 1 : handled ? 2 : 0);
  }
  int status = -1;
  waitpid(child, &status, 0);
  CHECK_MSG(WIFEXITED(status) && WEXITSTATUS(status) == 0,
            "child: %d (1: pending, 2: its handler ran)", WEXITSTATUS(status));
  CHECK(handled == 0);
  unblock({SIGUSR1});
  CHECK(handled == 1);
}

// SIG_IGN throws a pending signal away.
void ignore_discards_pending() {
  block({SIGUSR1});
  raise(SIGUSR1);
  signal(SIGUSR1, SIG_IGN);
  sigset_t p;
  sigpending(&p);
  CHECK(!sigismember(&p, SIGUSR1));
  unblock({SIGUSR1});
}

// --- Waits for signals ------------------------------------------------------

std::atomic<int> suspended_result{0};
std::atomic<int> blocked_in_suspend_handler{-1};
void in_suspend_handler(int) { blocked_in_suspend_handler = blocked_now(SIGUSR1); }
void* suspend_until_usr1(void*) {
  block({SIGUSR1});
  sigset_t none = set_of({});
  int r = sigsuspend(&none);
  suspended_result = r == -1 && errno == EINTR && blocked_now(SIGUSR1) ? 1 : 2;
  return nullptr;
}

void sigsuspend_mask() {
  on(SIGUSR1, in_suspend_handler);
  Spinner busy;
  pthread_t t = start(suspend_until_usr1);
  usleep(200'000);
  CHECK(suspended_result == 0);
  pthread_kill(t, SIGUSR1);
  pthread_join(t, nullptr);
  CHECK(suspended_result == 1);
  CHECK(blocked_in_suspend_handler == 1);
  // Pending and unblocked by the suspension's mask: at once.
  block({SIGUSR1});
  raise(SIGUSR1);
  sigset_t none = set_of({});
  double t0 = now_ms();
  CHECK(sigsuspend(&none) == -1 && errno == EINTR);
  CHECK(now_ms() - t0 < 100);
  CHECK(blocked_now(SIGUSR1));
  unblock({SIGUSR1});
}

// --- The tick out of the program's reach ----------------------------------

std::atomic<int> flag_from_other{0};
void* set_flag(void*) {
  flag_from_other = 1;
  return nullptr;
}

void tick_survives_program_resets() {
  for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  {
    Spinner busy;
    spin_ms(100);
  }
  // With every signal blocked this thread is still preempted.
  pthread_t t = start(set_flag);
  double until = now_ms() + 2000;
  while (!flag_from_other && now_ms() < until) {
  }
  CHECK(flag_from_other);
  pthread_join(t, nullptr);
  sigset_t now;
  sigprocmask(SIG_BLOCK, nullptr, &now);
  CHECK(sigismember(&now, SIGUSR1) && sigismember(&now, SIGRTMIN + 1));
}

// A wait in the kernel that loomkit cannot park (a System V semaphore) is not
// cut short by loomkit's tick while another thread is ready.
void sysv_wait_not_cut_short() {
  int id = semget(IPC_PRIVATE, 1, 0600);
  CHECK(id >= 0);
  Spinner busy;
  sembuf take{0, -1, 0};
  timespec wait{0, 300'000'000};
  double t0 = now_ms();
  int r = semtimedop(id, &take, 1, &wait);
  int error = errno;
  double took = now_ms() - t0;
  semctl(id, 0, IPC_RMID);
  CHECK_MSG(r == -1 && error == EAGAIN, "semtimedop: %d, %s after %.0f ms", r, std::strerror(error), took);
  CHECK_MSG(took >= 290, "semtimedop ended after %.0f ms", took);
}

// --- Timers and handlers that post ------------------------------------------

void post_in_handler(int) { sem_post(&sem); }

// Every thread parked, an alarm's handler posts: the wait ends, no deadlock.
void alarm_handler_posts() {
  sem_init(&sem, 0, 0);
  on(SIGALRM, post_in_handler);
  alarm(1);
  int r;
  while ((r = sem_wait(&sem)) == -1 && errno == EINTR) {
  }
  CHECK(r == 0);
  itimerval every{{0, 20'000}, {0, 20'000}};
  setitimer(ITIMER_REAL, &every, nullptr);
  for (int i = 0; i < 10; ++i)
    while ((r = sem_wait(&sem)) == -1 && errno == EINTR) {
    }
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
}

// With no other thread, a blocking call goes to the kernel as it is; a
// signal's handler still runs before the call returns, as on the host: a
// read cut short by an alarm finds the handler's flag set, and a loop that
// polls until the handler has written to a pipe (the self-pipe pattern, as
// a debugger waits for SIGCHLD) ends.
volatile sig_atomic_t alarm_rang = 0;
int self_pipe[2];
void note_alarm(int) { alarm_rang = 1; }
void write_self_pipe(int) {
  char c = 1;
  (void)!write(self_pipe[1], &c, 1);
}

void kernel_call_runs_handler_first() {
  int p[2];
  CHECK(pipe(p) == 0);
  on(SIGALRM, note_alarm);  // no SA_RESTART: the read ends with EINTR
  itimerval once{{0, 0}, {0, 100'000}};
  setitimer(ITIMER_REAL, &once, nullptr);
  char c;
  ssize_t n = read(p[0], &c, 1);
  CHECK_MSG(n == -1 && errno == EINTR, "read gave %zd (errno %d)", n, errno);
  CHECK_MSG(alarm_rang, "read returned before the handler ran");

  CHECK(pipe(self_pipe) == 0);
  on(SIGALRM, write_self_pipe, SA_RESTART);
  setitimer(ITIMER_REAL, &once, nullptr);
  pollfd fd{self_pipe[0], POLLIN, 0};
  int r;
  while ((r = poll(&fd, 1, -1)) == -1 && errno == EINTR) {
  }
  CHECK_MSG(r == 1 && (fd.revents & POLLIN), "poll gave %d", r);
}

// Alternate signal stacks per thread.
struct AltStackSeen {
  std::atomic<std::uintptr_t> frame{0};
  std::atomic<int> onstack{0};
};
AltStackSeen alt_seen[3];
char alt_memory[2][64 * 1024];
std::atomic<int> alt_ready{0};
std::atomic<int> alt_go{0};

void on_alt(int) {
  stack_t now;
  sigaltstack(nullptr, &now);
  // The frame itself: a local's address may be elsewhere (a sanitizer's fake
  // stack).
  std::uintptr_t here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  for (int i = 0; i < 2; ++i) {
    auto low = reinterpret_cast<std::uintptr_t>(alt_memory[i]);
    if (here >= low && here < low + sizeof alt_memory[i]) {
      alt_seen[i].frame = here;
      alt_seen[i].onstack = (now.ss_flags & SS_ONSTACK) ? 1 : 0;
      return;
    }
  }
  alt_seen[2].frame = here;
  alt_seen[2].onstack = now.ss_flags == SS_DISABLE ? 2 : 3;
}

// Threads 0 and 1 set an alternate stack of their own, thread 2 has none
// (a sanitizer gives every thread one: it is taken away).
void* with_alt_stack(void* arg) {
  auto i = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  stack_t before{};
  stack_t ss{};
  if (i < 2) {
    ss.ss_sp = alt_memory[i];
    ss.ss_size = sizeof alt_memory[i];
  } else {
    ss.ss_flags = SS_DISABLE;
  }
  if (sigaltstack(&ss, &before) != 0) return nullptr;
  alt_ready.fetch_add(1);
  while (!alt_go) usleep(1000);
  // As the thread found it (a sanitizer frees its own when the thread ends).
  sigaltstack(&before, nullptr);
  return reinterpret_cast<void*>(1);
}

void alternate_stacks_per_thread() {
  on(SIGUSR1, on_alt, SA_ONSTACK);
  pthread_t t[3];
  for (int i = 0; i < 3; ++i) t[i] = start(with_alt_stack, reinterpret_cast<void*>(intptr_t{i}));
  double until = now_ms() + 2000;
  while (alt_ready < 3 && now_ms() < until) usleep(1000);
  for (int i = 0; i < 3; ++i) pthread_kill(t[i], SIGUSR1);
  usleep(100'000);
  alt_go = 1;
  for (auto h : t) pthread_join(h, nullptr);
  CHECK_MSG(alt_seen[0].frame && alt_seen[0].onstack == 1, "thread 0: not on its alternate stack");
  CHECK_MSG(alt_seen[1].frame && alt_seen[1].onstack == 1, "thread 1: not on its alternate stack");
  CHECK_MSG(alt_seen[2].frame && alt_seen[2].onstack == 2,
            "the thread with no alternate stack: %d", alt_seen[2].onstack.load());
}

// --- Nothing can run, yet a signal may still come ---------------------------

// Standard error into a pipe, to look at what the runtime said.
struct CapturedStderr {
  int pipe_fds[2];
  int saved;
  CapturedStderr() {
    if (pipe(pipe_fds) != 0) std::abort();
    fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
    std::fflush(stderr);
    saved = dup(2);
    dup2(pipe_fds[1], 2);
  }
  std::string take() {
    std::fflush(stderr);
    dup2(saved, 2);
    close(pipe_fds[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(pipe_fds[0]);
    return text;
  }
};

[[maybe_unused]] int occurrences(const std::string& text, const char* what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Every thread waits, no timer is armed, but a handler could still run: the
// process waits (loomkit says so once), and a signal from outside ends it.
void stall_ended_by_signal() {
  sem_init(&sem, 0, 0);
  on(SIGUSR1, post_in_handler);
  CapturedStderr err;
  send_from_outside(SIGUSR1, 300);
  while (sem_wait(&sem) != 0 && errno == EINTR) {
  }
  send_from_outside(SIGUSR1, 300);  // once more, after the first stall ended
  while (sem_wait(&sem) != 0 && errno == EINTR) {
  }
  std::string said = err.take();
  reap_children();
#ifdef ON_LOOMKIT
  CHECK_MSG(occurrences(said, "deadlock unless a signal comes") == 2, "said: %s", said.c_str());
  CHECK_MSG(occurrences(said, "waits on semaphore") == 2, "said: %s", said.c_str());
#else
  CHECK(said.empty());
#endif
}

// A child that will end (and send SIGCHLD): nothing to report either.
void stall_with_child_alive() {
  sem_init(&sem, 0, 0);
  on(SIGCHLD, post_in_handler);
  CapturedStderr err;
  pid_t child = fork();
  if (child == 0) {
    usleep(300'000);
    _exit(0);
  }
  while (sem_wait(&sem) != 0 && errno == EINTR) {
  }
  int status;
  CHECK(waitpid(child, &status, 0) == child);
  std::string said = err.take();
  CHECK_MSG(said.empty(), "said: %s", said.c_str());
}

// A handler that waits in sigsuspend for a signal that stops the world,
// as garbage collectors suspend threads: with another thread alive, which
// cannot run to send it while the handler waits, loomkit says so once; a
// signal from outside still ends the wait.
volatile sig_atomic_t resumed = 0;
void resume_handler(int) { resumed = 1; }
void suspend_until_resumed(int) {
  sigset_t wait_mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &wait_mask);
  sigdelset(&wait_mask, SIGUSR2);
  while (!resumed) sigsuspend(&wait_mask);
}
void suspend_in_handler_while_others_live() {
  sem_init(&sem, 0, 0);
  on(SIGUSR1, suspend_until_resumed);
  on(SIGUSR2, resume_handler);
  sigset_t usr2;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &usr2, nullptr);  // the other thread, made now, keeps it blocked
  pthread_t other = start([](void*) -> void* {
    while (sem_wait(&sem) != 0 && errno == EINTR) {
    }
    return nullptr;
  });
  CapturedStderr err;
  send_from_outside(SIGUSR2, 300);
  raise(SIGUSR1);
  std::string said = err.take();
  sem_post(&sem);
  pthread_join(other, nullptr);
  reap_children();
  CHECK(resumed);
#ifdef ON_LOOMKIT
  CHECK_MSG(occurrences(said, "waits for a signal inside a signal handler") == 1, "said: %s", said.c_str());
#else
  CHECK_MSG(said.empty(), "said: %s", said.c_str());
#endif
}

// An alarm that will end the wait: nothing to report.
void stall_with_alarm_armed() {
  sem_init(&sem, 0, 0);
  on(SIGALRM, post_in_handler);
  CapturedStderr err;
  itimerval once{{0, 0}, {0, 300'000}};
  setitimer(ITIMER_REAL, &once, nullptr);
  while (sem_wait(&sem) != 0 && errno == EINTR) {
  }
  timer_t timer;
  sigevent event{};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGALRM;
  CHECK(timer_create(CLOCK_MONOTONIC, &event, &timer) == 0);
  itimerspec in{{0, 0}, {0, 300'000'000}};
  timer_settime(timer, 0, &in, nullptr);
  while (sem_wait(&sem) != 0 && errno == EINTR) {
  }
  timer_delete(timer);
  std::string said = err.take();
  CHECK_MSG(said.empty(), "said: %s", said.c_str());
}

// --- SIGEV_THREAD notifications ---------------------------------------------

pid_t kernel_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }
std::atomic<int> notified{0};
std::atomic<int> wrong_value{0};
std::atomic<pid_t> notified_on_tid{0};
void notify_function(sigval v) {
  if (v.sival_int != 42) wrong_value = 1;
  notified_on_tid = kernel_tid();
  notified.fetch_add(1);
  sem_post(&sem);
}

void sigev_thread_timer() {
  sem_init(&sem, 0, 0);
#ifdef ON_LOOMKIT
  loomkit_stats before;
  loomkit_get_stats(&before);
#endif
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD;
  event.sigev_notify_function = notify_function;
  event.sigev_value.sival_int = 42;
  timer_t timer;
  CHECK(timer_create(CLOCK_MONOTONIC, &event, &timer) == 0);
  itimerspec every{{0, 20'000'000}, {0, 20'000'000}};
  CHECK(timer_settime(timer, 0, &every, nullptr) == 0);
  double t0 = now_ms();
  for (int i = 0; i < 5; ++i)
    while (sem_wait(&sem) != 0 && errno == EINTR) {
    }
  double took = now_ms() - t0;
  CHECK(timer_delete(timer) == 0);
  CHECK(!wrong_value);
  CHECK_MSG(took >= 80 && took < 1000, "five 20 ms periods took %.0f ms", took);
#ifdef ON_LOOMKIT
  // On loomkit threads, all on the process's one kernel thread.
  loomkit_stats after;
  loomkit_get_stats(&after);
  CHECK(after.threads_created - before.threads_created >= 5);
  CHECK(notified_on_tid == kernel_tid());
#endif
}

void sigev_thread_message_queue() {
  sem_init(&sem, 0, 0);
  char name[64];
  std::snprintf(name, sizeof name, "/loomkit-probe-%d", int(getpid()));
  mq_attr attr{};
  attr.mq_maxmsg = 4;
  attr.mq_msgsize = 16;
  mqd_t q = mq_open(name, O_CREAT | O_RDWR, 0600, &attr);
  CHECK(q != mqd_t(-1));
  mq_unlink(name);
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD;
  event.sigev_notify_function = notify_function;
  event.sigev_value.sival_int = 42;
  CHECK(mq_notify(q, &event) == 0);
  CHECK(mq_send(q, "hello", 5, 0) == 0);
  while (sem_wait(&sem) != 0 && errno == EINTR) {
  }
  CHECK(notified == 1 && !wrong_value);
  char buf[16];
  CHECK(mq_receive(q, buf, sizeof buf, nullptr) == 5);
  // Once only: a second message without a new mq_notify calls nobody.
  CHECK(mq_send(q, "again", 5, 0) == 0);
  usleep(100'000);
  CHECK(notified == 1);
  mq_close(q);
#ifdef ON_LOOMKIT
  CHECK(notified_on_tid == kernel_tid());
#endif
}

// --- No thread starves inside the C library ------------------------------

std::atomic<int> copying{0};
char copy_from[16384], copy_to[16384];
// Called through pointers the compiler cannot see through, so that the
// work is the C library's and not inlined.
void* (*volatile copy_bytes)(void*, const void*, std::size_t) = std::memcpy;
std::size_t (*volatile length_of)(const char*) = std::strlen;
void* copy_in_a_loop(void*) {
  std::memset(copy_from, 'x', sizeof copy_from - 1);
  std::size_t total = 0;
  while (copying.load(std::memory_order_relaxed)) {
    copy_bytes(copy_to, copy_from, sizeof copy_from);
    total += length_of(copy_to);
  }
  return reinterpret_cast<void*>(total);
}

// Formatting: deep inside the C library, in code that may take locks.
void* format_in_a_loop(void*) {
  std::size_t total = 0;
  char text[256];
  for (unsigned i = 0; copying.load(std::memory_order_relaxed); ++i)
    total += static_cast<std::size_t>(
        std::snprintf(text, sizeof text, "%u %.17g %s %x %.9e", i, i / 7.0, "some words", i, i * 1e-3));
  return reinterpret_cast<void*>(total);
}

// A sleeper beside a thread that spends nearly all its time in the C library
// wakes about on time.
// `string_functions`: the loop spends its time in memcpy and strlen, where a
// tick may switch: (on loomkit) hardly any tick has to be retried.
void libc_loop_does_not_starve_sleeper(void* (*loop)(void*), double mean_allowed_ms,
                                       double worst_allowed_ms, bool string_functions) {
  copying = 1;
  pthread_t t = start(loop);
  usleep(10'000);
#ifdef ON_LOOMKIT
  loomkit_stats before;
  loomkit_get_stats(&before);
#else
  (void)string_functions;
#endif
  double worst = 0, sum = 0;
  constexpr int rounds = 40;
  for (int i = 0; i < rounds; ++i) {
    double t0 = now_ms();
    usleep(5000);
    double late = now_ms() - t0 - 5;
    sum += late;
    if (late > worst) worst = late;
  }
#ifdef ON_LOOMKIT
  loomkit_stats after;
  loomkit_get_stats(&after);
#endif
  copying = 0;
  pthread_join(t, nullptr);
  std::fprintf(stderr, "5 ms sleeps beside the loop: late by %.2f ms on average, %.2f ms at worst\n",
               sum / rounds, worst);
#ifdef ON_LOOMKIT
  // A tick that has to put off a sleeper's wake-up asks for a retry.
  auto ticks = after.ticks - before.ticks;
  auto retries = after.retry_ticks - before.retry_ticks;
  std::fprintf(stderr, "%llu ticks, %llu of them retries\n", static_cast<unsigned long long>(ticks),
               static_cast<unsigned long long>(retries));
  // (Under AddressSanitizer memcpy and strlen are its own, which loomkit does
  // not interrupt with a switch.)
#ifndef __SANITIZE_ADDRESS__
  if (string_functions)
    CHECK_MSG(retries * 10 < ticks, "%llu of %llu ticks in the loop were retries",
              static_cast<unsigned long long>(retries), static_cast<unsigned long long>(ticks));
#else
  (void)string_functions;
#endif
#endif
  CHECK_MSG(sum / rounds < mean_allowed_ms, "5 ms sleepers woke %.1f ms late on average", sum / rounds);
  CHECK_MSG(worst < worst_allowed_ms, "a 5 ms sleeper woke %.0f ms late", worst);
}

struct Probe {
  const char* name;
  void (*run)();
  int dies_by = 0;  // the signal that ends the process, if the probe ends that way
};

const Probe probes[] = {
    {"handler_mask_stays_with_its_thread", handler_mask_stays_with_its_thread},
    {"thread_ending_in_handler_leaves_no_mask", thread_ending_in_handler_leaves_no_mask},
    {"handlers_nest", handlers_nest},
    {"action_flags", action_flags},
    {"longjmp_out_of_handler", longjmp_out_of_handler},
    {"fault_handler", fault_handler},
    {"new_thread_has_no_pending_signals", new_thread_has_no_pending_signals},
    {"process_signal_to_accepting_thread", [] { process_signal(false); }},
    {"outside_signal_to_accepting_thread", [] { process_signal(true); }},
    {"sigwait_takes_kill", [] { sigwait_takes_process_signal(false); }},
    {"sigwait_takes_outside_signal", [] { sigwait_takes_process_signal(true); }},
    {"queued_signals", queued_signals},
    {"pthread_kill_edges", pthread_kill_edges},
    {"default_action_ends_process", default_action_ends_process, SIGTERM},
    {"pending_until_unblocked", pending_until_unblocked, SIGTERM},
    {"ignore_discards_pending", ignore_discards_pending},
    {"fork_child_has_no_pending_signals", fork_child_has_no_pending_signals},
    {"sigsuspend_mask", sigsuspend_mask},
    {"tick_survives_program_resets", tick_survives_program_resets},
    {"sysv_wait_not_cut_short", sysv_wait_not_cut_short},
    {"alarm_handler_posts", alarm_handler_posts},
    {"kernel_call_runs_handler_first", kernel_call_runs_handler_first},
    {"alternate_stacks_per_thread", alternate_stacks_per_thread},
    {"stall_ended_by_signal", stall_ended_by_signal},
    {"stall_with_alarm_armed", stall_with_alarm_armed},
    {"stall_with_child_alive", stall_with_child_alive},
    {"suspend_in_handler_while_others_live", suspend_in_handler_while_others_live},
    {"sigev_thread_timer", sigev_thread_timer},
    {"sigev_thread_message_queue", sigev_thread_message_queue},
    // A tick in memcpy or strlen called by the program switches at once: the
    // sleeper is late by about a tick. In other C library code a tick has to
    // wait for the code to be left (retried every 50 us).
    {"memcpy_strlen_loop_does_not_starve_sleeper",
     [] { libc_loop_does_not_starve_sleeper(copy_in_a_loop, 20, 100, true); }},
    {"snprintf_loop_does_not_starve_sleeper",
     [] { libc_loop_does_not_starve_sleeper(format_in_a_loop, 100, 500, false); }},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
    for (const auto& p : probes) std::printf("%s %d\n", p.name, p.dies_by);
    for (const auto& c : wait_cases) std::printf("interrupt_%s 0\n", c.name);
    return 0;
  }
  if (argc != 2) return 2;
  for (const auto& p : probes)
    if (std::strcmp(p.name, argv[1]) == 0) {
      p.run();
      if (failed) return 1;
      std::printf("ok\n");
      return 0;
    }
  for (const auto& c : wait_cases)
    if (std::string("interrupt_") + c.name == argv[1]) {
      interrupted_wait(c);
      if (failed) return 1;
      std::printf("ok\n");
      return 0;
    }
  return 2;
}
