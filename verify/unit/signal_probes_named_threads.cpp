// Signals for a thread the program names by its id: a timer's
// SIGEV_THREAD_ID (on a clock, and on a thread's CPU-time clock) and a
// descriptor's owner set with F_SETOWN_EX and F_OWNER_TID. The signal is that
// thread's: its handler runs there, a thread blocking it keeps it pending,
// its sigwaitinfo takes it, and once it has ended nobody gets it.
#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "signal_probes.h"

namespace probes {
namespace {

std::atomic<int> code_seen{0};
void note_with_code(int, siginfo_t* info, void*) {
  code_seen = info->si_code;
  note_handled(0);
}

void on_with_info(int signo) {
  struct sigaction act {};
  act.sa_sigaction = note_with_code;
  act.sa_flags = SA_SIGINFO;
  sigemptyset(&act.sa_mask);
  sigaction(signo, &act, nullptr);
}

// The named thread: says its id, blocks what it is told to, waits on `sem`
// until posted, then reports what was pending for it.
struct Named {
  std::initializer_list<int> blocks;
  std::atomic<pid_t> tid{0};
  std::atomic<int> pending_then{0};
  pthread_t thread{};
};

void* named_waits(void* p) {
  auto n = static_cast<Named*>(p);
  block(n->blocks);
  n->tid = gettid();
  while (sem_wait(&sem) == -1 && errno == EINTR) {
  }
  sigset_t pending;
  sigpending(&pending);
  n->pending_then = sigismember(&pending, SIGUSR1) == 1;
  unblock(n->blocks);  // a pending signal's handler runs here, on this thread
  return nullptr;
}

void start_named(Named& n) {
  sem_init(&sem, 0, 0);
  n.thread = start(named_waits, &n);
  while (!n.tid.load()) usleep(1000);
}

// A timer on `clock` whose signal (SIGUSR1) is for thread `tid`, armed to
// fire once in 20 ms.
bool thread_timer(clockid_t clock, pid_t tid, timer_t* t) {
  sigevent ev{};
  ev.sigev_notify = SIGEV_THREAD_ID;
  ev.sigev_signo = SIGUSR1;
  ev._sigev_un._tid = tid;
  if (timer_create(clock, &ev, t) != 0) {
    std::fprintf(stderr, "timer_create: %s\n", std::strerror(errno));
    return false;
  }
  itimerspec once{{0, 0}, {0, 20'000'000}};
  return timer_settime(*t, 0, &once, nullptr) == 0;
}

// The ways to send the named thread a signal, each armed by the running
// thread, which then spins until a handler has run.
struct Source {
  const char* name;
  int signo;
  bool (*arm)(pid_t tid);
};

bool by_timer(pid_t tid) {
  timer_t t;
  return thread_timer(CLOCK_MONOTONIC, tid, &t);
}

// The running thread's own CPU-time clock: it spins, the named one waits.
bool by_cpu_timer(pid_t tid) {
  clockid_t clock;
  timer_t t;
  return pthread_getcpuclockid(pthread_self(), &clock) == 0 && thread_timer(clock, tid, &t);
}

// A pipe whose reading end is owned by the thread, written to.
bool by_descriptor(pid_t tid) {
  int p[2];
  if (pipe(p) != 0) return false;
  f_owner_ex owner{F_OWNER_TID, tid};
  if (fcntl(p[0], F_SETOWN_EX, &owner) != 0 || fcntl(p[0], F_SETFL, O_ASYNC | O_NONBLOCK) != 0)
    return false;
  f_owner_ex back{};
  if (fcntl(p[0], F_GETOWN_EX, &back) != 0 || back.type != F_OWNER_TID || back.pid != tid) return false;
  if (fcntl(p[0], F_GETSIG) != 0) return false;  // the program left the signal at SIGIO's 0
  return write(p[1], "x", 1) == 1;
}

// The same, on a descriptor number a closed one, owned by the thread too,
// had before.
bool by_reused_descriptor(pid_t tid) {
  int p[2];
  if (pipe(p) != 0) return false;
  f_owner_ex owner{F_OWNER_TID, tid};
  if (fcntl(p[0], F_SETOWN_EX, &owner) != 0) return false;
  close(p[0]);
  close(p[1]);
  return by_descriptor(tid);
}

const Source sources[] = {
    {"timer", SIGUSR1, by_timer},
    {"cpu_timer", SIGUSR1, by_cpu_timer},
    {"descriptor", SIGIO, by_descriptor},
    {"reused_descriptor", SIGIO, by_reused_descriptor},
};

void spin_until_handled() {
  double until = now_ms() + 2000;
  while (!handled.load() && now_ms() < until) sched_yield();
}

// The handler runs on the named thread, not on the one running.
void handler_runs_on_named_thread(const Source& s) {
  on_with_info(s.signo);
  Named n{{}};
  start_named(n);
  CHECK_MSG(s.arm(n.tid), "%s could not be armed", s.name);
  spin_until_handled();
  CHECK_MSG(handled.load() == 1, "%s: %d handlers ran", s.name, handled.load());
  CHECK_MSG(pthread_equal(handled_by.load(), n.thread), "%s: the handler ran on another thread", s.name);
  // Plain SIGIO carries no more than the host's (SI_KERNEL).
  if (s.signo == SIGIO) CHECK_MSG(code_seen == SI_KERNEL, "si_code %d", code_seen.load());
  sem_post(&sem);
  pthread_join(n.thread, nullptr);
}

// Blocked by the named thread, the timer's signal stays pending for it
// (while the running thread, which blocks nothing, would take it): its
// sigpending shows it and its handler runs when it unblocks.
void pending_for_named_thread() {
  on_with_info(SIGUSR1);
  Named n{{SIGUSR1}};
  start_named(n);
  timer_t t;
  CHECK(thread_timer(CLOCK_MONOTONIC, n.tid, &t));
  itimerspec left{};
  do {
    usleep(5000);
    timer_gettime(t, &left);
  } while (left.it_value.tv_sec || left.it_value.tv_nsec);
  usleep(50'000);
  CHECK_MSG(handled.load() == 0, "the handler ran while the named thread blocks the signal");
  sem_post(&sem);
  pthread_join(n.thread, nullptr);
  CHECK_MSG(n.pending_then.load(), "not pending for the named thread");
  CHECK_MSG(handled.load() == 1 && pthread_equal(handled_by.load(), n.thread),
            "%d handlers ran, on the named thread: %d", handled.load(),
            pthread_equal(handled_by.load(), n.thread) != 0);
}

// Two threads wait in sigwaitinfo; the one named takes the timer's signal,
// though the other began waiting first.
struct Waiter {
  std::atomic<pid_t> tid{0};
  std::atomic<int> code{0};
};

void* waits_for_usr1(void* p) {
  auto w = static_cast<Waiter*>(p);
  w->tid = gettid();
  sigset_t set = set_of({SIGUSR1});
  siginfo_t info{};
  int r;
  while ((r = sigwaitinfo(&set, &info)) == -1 && errno == EINTR) {
  }
  w->code = r == SIGUSR1 ? info.si_code : -1;
  return nullptr;
}

void sigwaitinfo_in_named_thread() {
  block({SIGUSR1});  // every thread blocks it; the waits take it
  Waiter first, named;
  pthread_t a = start(waits_for_usr1, &first);
  while (!first.tid.load()) usleep(1000);
  usleep(20'000);
  pthread_t b = start(waits_for_usr1, &named);
  while (!named.tid.load()) usleep(1000);
  usleep(20'000);
  timer_t t;
  CHECK(thread_timer(CLOCK_MONOTONIC, named.tid, &t));
  pthread_join(b, nullptr);
  CHECK_MSG(named.code.load() == SI_TIMER, "the named thread's wait got si_code %d", named.code.load());
  CHECK_MSG(first.code.load() == 0, "the other wait got it too");
  pthread_kill(a, SIGUSR1);
  pthread_join(a, nullptr);
  CHECK_MSG(first.code.load() != SI_TIMER, "the other wait got the timer's signal");
}

// A timer naming a thread that ends before it fires: nobody gets its signal.
void named_thread_ended() {
  on_with_info(SIGUSR1);
  Named n{{}};
  start_named(n);
  sigevent ev{};
  ev.sigev_notify = SIGEV_THREAD_ID;
  ev.sigev_signo = SIGUSR1;
  ev._sigev_un._tid = n.tid;
  timer_t t;
  CHECK(timer_create(CLOCK_MONOTONIC, &ev, &t) == 0);
  sem_post(&sem);
  pthread_join(n.thread, nullptr);
  itimerspec once{{0, 0}, {0, 20'000'000}};
  timer_settime(t, 0, &once, nullptr);
  usleep(200'000);
  CHECK_MSG(handled.load() == 0, "a handler ran for an ended thread's timer");
}

}  // namespace

Probes named_thread_probes() {
  Probes all;
  for (const Source& s : sources)
    all.push_back({std::string("named_thread_handler_") + s.name, [&s] { handler_runs_on_named_thread(s); }});
  all.push_back({"named_thread_pending", pending_for_named_thread});
  all.push_back({"named_thread_sigwaitinfo", sigwaitinfo_in_named_thread});
  all.push_back({"named_thread_ended", named_thread_ended});
  return all;
}

}  // namespace probes
