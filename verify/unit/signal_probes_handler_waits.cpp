// Handlers that wait: a handler may sleep, read, wait on a semaphore or
// sigsuspend until another thread gives it what it waits for, and the other
// threads (their handlers too) run meanwhile, as on the host. The collector
// of a garbage-collected runtime stops the world that way.
#include <cerrno>
#include <cstring>

#include "signal_probes.h"

namespace probes {
namespace {

// A thread counts while the handler of another waits: the handler ends its
// wait only through that thread (a pipe or semaphore it feeds), or checks
// that it ran (a sleep).
std::atomic<long> counted{0};
std::atomic<int> counting{0};
void* count_while_asked(void*) {
  while (counting.load()) counted.fetch_add(1);
  return nullptr;
}

int feed_pipe[2];
void* feed_after_a_while(void*) {
  usleep(30'000);
  if (write(feed_pipe[1], "f", 1) != 1) std::abort();
  sem_post(&sem);
  return nullptr;
}

struct HandlerWait {
  const char* name;
  bool fed;             // another thread ends the wait (feed_after_a_while)
  const char* (*wait)();  // in the handler: null, or what went wrong
  double at_least_ms;   // how long it waits (a sleep's time, or until fed)
};

const char* sleep_nanosleep() {
  timespec d{0, 50'000'000};
  return nanosleep(&d, nullptr) == 0 ? nullptr : "nanosleep failed";
}
const char* sleep_usleep() { return usleep(50'000) == 0 ? nullptr : "usleep failed"; }
const char* sleep_sleep() { return sleep(1) == 0 ? nullptr : "sleep cut short"; }
const char* read_pipe() {
  char c = 0;
  return read(feed_pipe[0], &c, 1) == 1 && c == 'f' ? nullptr : "read failed";
}
// A stream's read waits as read does: the C library's own call would block
// the process.
FILE* feed_stream;
const char* read_stream() { return fgetc(feed_stream) == 'f' ? nullptr : "fgetc failed"; }
const char* wait_on_semaphore() {
  while (sem_wait(&sem) != 0)
    if (errno != EINTR) return "sem_wait failed";
  return nullptr;
}

const HandlerWait wait_cases[] = {
    {"nanosleep", false, sleep_nanosleep, 49},
    {"usleep", false, sleep_usleep, 49},
    {"sleep", false, sleep_sleep, 990},
    {"read", true, read_pipe, 25},
    {"fgetc", true, read_stream, 25},
    {"sem_wait", true, wait_on_semaphore, 25},
};

const HandlerWait* the_wait;
std::atomic<const char*> wait_went_wrong{nullptr};
std::atomic<long> counted_during{-1};
std::atomic<double> waited_ms{0};
void waiting_handler(int) {
  int saved = errno;
  long before = counted.load();
  double from = now_ms();
  wait_went_wrong = the_wait->wait();
  waited_ms = now_ms() - from;
  counted_during = counted.load() - before;
  errno = saved;
}

void* raise_here(void*) {
  raise(SIGUSR1);
  return nullptr;
}

// The handler waits on the initial thread, or on another.
void wait_in_handler(const HandlerWait& w, bool on_initial) {
  the_wait = &w;
  sem_init(&sem, 0, 0);
  CHECK(pipe(feed_pipe) == 0);
  CHECK((feed_stream = fdopen(feed_pipe[0], "r")) != nullptr);
  on(SIGUSR1, waiting_handler);
  counting = 1;
  pthread_t counter = start(count_while_asked);
  pthread_t feeder{};
  if (w.fed) feeder = start(feed_after_a_while);
  if (on_initial)
    raise(SIGUSR1);
  else
    pthread_join(start(raise_here), nullptr);
  counting = 0;
  pthread_join(counter, nullptr);
  if (w.fed) pthread_join(feeder, nullptr);
  CHECK_MSG(wait_went_wrong.load() == nullptr, "%s", wait_went_wrong.load());
  CHECK_MSG(waited_ms >= w.at_least_ms, "the wait took %.1f ms", waited_ms.load());
  CHECK_MSG(counted_during > 0, "no other thread ran while the handler waited");
}

// The collector stops the world: it sends each thread the suspend signal,
// whose handler acknowledges and waits in sigsuspend for the restart signal,
// which only the collector sends once every thread has acknowledged. While
// stopped, no thread computes. Each computing thread keeps its own errno
// across its handler (which saves and restores it around the wait).
constexpr int world = 4;
constexpr int rounds = 100;
constexpr int suspend_signal = SIGUSR1, restart_signal = SIGUSR2;
std::atomic<long> work[world];
std::atomic<int> stop_computing{0};
std::atomic<int> errno_lost{0};
sem_t acks;
volatile sig_atomic_t restart_round = 0;

void suspend_handler(int) {
  int saved = errno;
  sig_atomic_t round = restart_round;
  sem_post(&acks);
  sigset_t wait_mask;
  sigfillset(&wait_mask);
  sigdelset(&wait_mask, restart_signal);
  while (restart_round == round) sigsuspend(&wait_mask);
  sem_post(&acks);
  errno = saved;
}
void restart_handler(int) {}

void* compute(void* arg) {
  auto i = reinterpret_cast<std::intptr_t>(arg);
  while (!stop_computing.load()) {
    errno = 1000 + int(i);
    work[i].fetch_add(1);
    if (errno != 1000 + int(i)) errno_lost = 1;
  }
  return nullptr;
}

void wait_for_acks_of(sem_t& s, int n) {
  for (int i = 0; i < n; ++i)
    while (sem_wait(&s) != 0 && errno == EINTR) {
    }
}
void wait_for_acks() { wait_for_acks_of(acks, world); }

void stop_the_world() {
  sem_init(&acks, 0, 0);
  struct sigaction act {};
  act.sa_handler = suspend_handler;
  act.sa_flags = SA_RESTART;
  sigfillset(&act.sa_mask);
  sigaction(suspend_signal, &act, nullptr);
  on(restart_signal, restart_handler, SA_RESTART);
  pthread_t threads[world];
  for (int i = 0; i < world; ++i) threads[i] = start(compute, reinterpret_cast<void*>(std::intptr_t{i}));
  int moved_while_stopped = 0;
  for (int r = 0; r < rounds; ++r) {
    for (pthread_t t : threads) CHECK(pthread_kill(t, suspend_signal) == 0);
    wait_for_acks();
    long seen[world];
    for (int i = 0; i < world; ++i) seen[i] = work[i].load();
    if (r % 10 == 0) usleep(2000);  // the stopped threads stay stopped
    for (int i = 0; i < world; ++i) moved_while_stopped += work[i].load() != seen[i];
    restart_round = restart_round + 1;
    for (pthread_t t : threads) CHECK(pthread_kill(t, restart_signal) == 0);
    wait_for_acks();
    usleep(200);  // the world computes a little between rounds
  }
  long before_end[world];
  for (int i = 0; i < world; ++i) before_end[i] = work[i].load();
  // Every thread computes again (within a generous 2 s).
  auto all_moved = [&] {
    for (int i = 0; i < world; ++i)
      if (work[i].load() == before_end[i]) return false;
    return true;
  };
  for (double until = now_ms() + 2000; !all_moved() && now_ms() < until;) usleep(1000);
  stop_computing = 1;
  for (pthread_t t : threads) pthread_join(t, nullptr);
  CHECK_MSG(moved_while_stopped == 0, "threads computed while stopped (%d times)", moved_while_stopped);
  for (int i = 0; i < world; ++i)
    CHECK_MSG(work[i].load() > before_end[i], "thread %d did not compute after the last round", i);
  CHECK_MSG(!errno_lost, "a computing thread's errno changed across its handler");
}

// A signal that comes from outside the process also ends a sigsuspend inside
// a handler while the other threads go on running.
volatile sig_atomic_t resumed = 0;
void note_resumed(int) { resumed = 1; }
void suspend_until_resumed(int) {
  sigset_t wait_mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &wait_mask);
  sigdelset(&wait_mask, SIGUSR2);
  while (!resumed) sigsuspend(&wait_mask);
}
void suspend_in_handler_resumed_from_outside() {
  on(SIGUSR1, suspend_until_resumed);
  on(SIGUSR2, note_resumed);
  block({SIGUSR2});  // the counting thread, made now, keeps it blocked
  counting = 1;
  pthread_t counter = start(count_while_asked);
  send_from_outside(SIGUSR2, 200);
  long before = counted.load();
  raise(SIGUSR1);
  long during = counted.load() - before;
  counting = 0;
  pthread_join(counter, nullptr);
  reap_children();
  CHECK(resumed);
  CHECK_MSG(during > 0, "no other thread ran while the handler waited");
}

// A handler on an alternate stack armed with SS_AUTODISARM waits, and the
// others run meanwhile: once back, the kernel still has that stack disarmed
// for its thread, so a nested handler (SA_ONSTACK too) runs below the
// waiting one, not on top of its frames at the stack's top.
char alt_memory[64 * 1024];
constexpr int autodisarm = int(1u << 31);  // SS_AUTODISARM, which the C library's headers leave out
std::atomic<std::uintptr_t> outer_frame{0}, nested_frame{0};
std::atomic<int> alt_ready{0};
std::uintptr_t frame_here() { return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)); }
bool on_alt_memory(std::uintptr_t sp) {
  auto low = reinterpret_cast<std::uintptr_t>(alt_memory);
  return sp >= low && sp < low + sizeof alt_memory;
}
void nested_on_alt(int) { nested_frame = frame_here(); }
void outer_on_alt(int) {
  outer_frame = frame_here();
  wait_on_semaphore();
  raise(SIGUSR2);
}
void* wait_with_alt_stack(void*) {
  stack_t ss{};
  ss.ss_sp = alt_memory;
  ss.ss_size = sizeof alt_memory;
  ss.ss_flags = autodisarm;
  stack_t before{};
  if (sigaltstack(&ss, &before) != 0) return nullptr;
  alt_ready = 1;
  while (!nested_frame) usleep(1000);
  sigaltstack(&before, nullptr);
  return reinterpret_cast<void*>(1);
}
void handler_waits_on_its_alternate_stack() {
  sem_init(&sem, 0, 0);
  on(SIGUSR1, outer_on_alt, SA_ONSTACK);
  on(SIGUSR2, nested_on_alt, SA_ONSTACK);
  pthread_t t = start(wait_with_alt_stack);
  CHECK(wait_until(alt_ready));
  CHECK(pthread_kill(t, SIGUSR1) == 0);
  usleep(30'000);  // the handler waits meanwhile
  sem_post(&sem);
  void* r = nullptr;
  pthread_join(t, &r);
  CHECK_MSG(r != nullptr, "the thread could not set its alternate stack");
  CHECK_MSG(on_alt_memory(outer_frame), "the handler did not run on its alternate stack");
  CHECK_MSG(nested_frame < outer_frame, "the nested handler ran above the waiting one (%#lx, %#lx)",
            static_cast<unsigned long>(nested_frame.load()), static_cast<unsigned long>(outer_frame.load()));
}

// A handler with SA_ONSTACK on a thread with no alternate stack of its own:
// on the host it runs on the thread's stack; loomkit's wrapper runs over its
// fault stack then, and the handler's sleep is the kernel's (the others do
// not run meanwhile, a limit), but it sleeps its time and returns.
std::atomic<double> slept_ms{0};
void sleep_on_onstack(int) {
  int saved = errno;
  double from = now_ms();
  if (sleep_nanosleep() == nullptr) slept_ms = now_ms() - from;
  errno = saved;
}
void onstack_handler_sleeps_without_alternate_stack() {
  on(SIGUSR1, sleep_on_onstack, SA_ONSTACK);
  raise(SIGUSR1);
  CHECK_MSG(slept_ms >= 45, "the handler slept %.1f ms of 50", slept_ms.load());
}

// Handlers that wait nest: a signal interrupts a handler's wait, its own
// handler waits too, and each wait ends in turn when another thread posts.
sem_t outer_sem, inner_sem, nest_acks;
std::string nest_order;
void outer_waits(int) {
  nest_order += "[1";
  sem_post(&nest_acks);
  while (sem_wait(&outer_sem) != 0 && errno == EINTR) nest_order += "i";
  nest_order += "]";
}
void inner_waits(int) {
  nest_order += "[2";
  sem_post(&nest_acks);
  while (sem_wait(&inner_sem) != 0 && errno == EINTR) {
  }
  nest_order += "]";
}
void* idle_a_while(void*) {
  for (int i = 0; i < 3; ++i) usleep(100'000);
  return nullptr;
}
void waiting_handlers_nest() {
  sem_init(&outer_sem, 0, 0);
  sem_init(&inner_sem, 0, 0);
  sem_init(&nest_acks, 0, 0);
  on(SIGUSR1, outer_waits);
  on(SIGUSR2, inner_waits);
  pthread_t t = start(idle_a_while);
  CHECK(pthread_kill(t, SIGUSR1) == 0);
  wait_for_acks_of(nest_acks, 1);
  usleep(50'000);  // the outer handler is in its wait
  CHECK(pthread_kill(t, SIGUSR2) == 0);
  wait_for_acks_of(nest_acks, 1);
  sem_post(&inner_sem);
  usleep(10'000);
  sem_post(&outer_sem);
  pthread_join(t, nullptr);
  CHECK_MSG(nest_order == "[1[2]i]", "order %s", nest_order.c_str());
}

}  // namespace

// The waits of the table on the initial thread and on another:
// handler_waits_ and the case's name, _elsewhere for another thread. Each
// runs with both kinds of thread-local storage.
Probes handler_wait_probes() {
  Probes all;
  for (const HandlerWait& w : wait_cases) {
    all.push_back({std::string("handler_waits_") + w.name, [&w] { wait_in_handler(w, true); }, 0, true});
    all.push_back({std::string("handler_waits_") + w.name + "_elsewhere",
                   [&w] { wait_in_handler(w, false); }, 0, true});
  }
  all.push_back({"handlers_stop_the_world", stop_the_world, 0, true});
  all.push_back({"waiting_handlers_nest", waiting_handlers_nest, 0, true});
  all.push_back({"handler_waits_on_its_alternate_stack", handler_waits_on_its_alternate_stack});
  all.push_back({"onstack_handler_sleeps_without_alternate_stack",
                 onstack_handler_sleeps_without_alternate_stack});
  all.push_back({"suspend_in_handler_resumed_from_outside", suspend_in_handler_resumed_from_outside, 0, true});
  return all;
}

}  // namespace probes
