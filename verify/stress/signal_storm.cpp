// A storm of signals while threads work.
//
//   signal_storm MS
//
// For MS milliseconds a POSIX timer sends SIGRTMIN+1 every 200 us and a
// sender thread sends SIGUSR1 (pthread_kill) and queued SIGRTMIN+2
// (pthread_sigqueue, carrying the target's number) to the workers as fast as
// it can. Every handler posts a semaphore and writes a byte to a pipe. The
// workers meanwhile lock a mutex, pass turns through a condition variable,
// sleep, allocate and yield; some block and unblock the signals all along,
// some handle them on an alternate stack.
//
// Then everything is counted: each queued signal ran its handler once, on
// the thread it was sent to; the timer's expirations are accounted for
// (handler runs plus overruns); every post was consumed and every byte read;
// no worker saw its data corrupted. Exit status 0 and a summary line when all
// holds, 1 and the broken counts otherwise.
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int lockers = 2, turn_takers = 2, sleepers = 2, allocators = 2;
constexpr int workers = lockers + turn_takers + sleepers + allocators;
constexpr long timer_period_ns = 200'000;
constexpr int queued_tag = 0x51000;  // + the target's number

int timer_signal() { return SIGRTMIN + 1; }
int queued_signal() { return SIGRTMIN + 2; }

pthread_t worker[workers];
std::atomic<int> stop_workers{0}, stop_sender{0};
std::atomic<long> corrupted{0};

// Counted by the handlers.
std::atomic<long> timer_runs{0}, timer_overruns{0};
std::atomic<long> usr1_handled{0}, queued_handled{0}, wrong_thread{0};
std::atomic<long> bytes_written{0}, writes_failed{0};
// Counted by the sender.
std::atomic<long> usr1_sent{0}, queued_sent{0};

sem_t posts;
std::atomic<long> consumed{0};
int pipe_fds[2];
std::atomic<long> bytes_read{0};

void handler(int signo, siginfo_t* info, void*) {
  int saved = errno;
  if (signo == timer_signal()) {
    timer_overruns.fetch_add(info->si_overrun);
    timer_runs.fetch_add(1);
  } else if (signo == SIGUSR1) {
    usr1_handled.fetch_add(1);
  } else if (signo == queued_signal()) {
    queued_handled.fetch_add(1);
    int target = info->si_value.sival_int - queued_tag;
    if (target < 0 || target >= workers || !pthread_equal(pthread_self(), worker[target]))
      wrong_thread.fetch_add(1);
  }
  sem_post(&posts);
  if (write(pipe_fds[1], "x", 1) == 1)
    bytes_written.fetch_add(1);
  else
    writes_failed.fetch_add(1);
  errno = saved;
}

void install(int signo, int flags) {
  struct sigaction act {};
  act.sa_sigaction = handler;
  act.sa_flags = SA_SIGINFO | flags;
  sigemptyset(&act.sa_mask);
  sigaction(signo, &act, nullptr);
}

void set_blocked(bool block) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, queued_signal());
  pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// --- The workers -------------------------------------------------------------

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
long guarded_a = 0, guarded_b = 0;

void* locker(void*) {
  for (long i = 0; !stop_workers; ++i) {
    pthread_mutex_lock(&lock);
    long a = ++guarded_a;
    if (++guarded_b != a) corrupted.fetch_add(1);
    pthread_mutex_unlock(&lock);
    if (i % 64 == 0) sched_yield();
  }
  return nullptr;
}

pthread_mutex_t turn_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t turn_changed = PTHREAD_COND_INITIALIZER;
int turn = 0;
long turns_taken[turn_takers];

void* turn_taker(void* arg) {
  int me = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  pthread_mutex_lock(&turn_lock);
  while (!stop_workers) {
    while (turn != me && !stop_workers) pthread_cond_wait(&turn_changed, &turn_lock);
    if (stop_workers) break;
    ++turns_taken[me];
    turn = (me + 1) % turn_takers;
    pthread_cond_broadcast(&turn_changed);
  }
  turn = -1;  // let the other one out
  pthread_cond_broadcast(&turn_changed);
  pthread_mutex_unlock(&turn_lock);
  return nullptr;
}

char alt_stacks[sleepers][64 * 1024];

void* sleeper(void* arg) {
  int me = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  stack_t ss{};
  ss.ss_sp = alt_stacks[me];
  ss.ss_size = sizeof alt_stacks[me];
  stack_t before{};
  if (sigaltstack(&ss, &before) != 0) corrupted.fetch_add(1);
  timespec nap{0, 200'000};
  while (!stop_workers) {
    timespec left;
    if (nanosleep(&nap, &left) != 0 && errno != EINTR) corrupted.fetch_add(1);
  }
  sigaltstack(&before, nullptr);  // as the thread found it (a sanitizer frees its own)
  return nullptr;
}

void* allocator(void* arg) {
  unsigned seed = static_cast<unsigned>(reinterpret_cast<intptr_t>(arg)) * 7919u + 1;
  constexpr int kept = 32;
  unsigned char* block[kept] = {};
  std::size_t size[kept] = {};
  for (long i = 0; !stop_workers; ++i) {
    int k = static_cast<int>(rand_r(&seed) % kept);
    if (block[k]) {
      for (std::size_t j = 0; j < size[k]; ++j)
        if (block[k][j] != static_cast<unsigned char>(k + size[k])) {
          corrupted.fetch_add(1);
          break;
        }
      std::free(block[k]);
    }
    size[k] = 1 + rand_r(&seed) % 4096;
    block[k] = static_cast<unsigned char*>(std::malloc(size[k]));
    std::memset(block[k], static_cast<int>(k + size[k]), size[k]);
    // The signals wait, pending, while this thread blocks them.
    if (i % 200 == 0) set_blocked((i / 200) % 2 == 0);
    if (i % 50 == 0) sched_yield();
  }
  set_blocked(false);
  for (auto* b : block) std::free(b);
  return nullptr;
}

// --- Around them ----------------------------------------------------------

std::atomic<int> stop_consumer{0}, stop_reader{0};

void* consumer(void*) {
  for (;;) {
    timespec at;
    clock_gettime(CLOCK_REALTIME, &at);
    at.tv_nsec += 10'000'000;
    if (at.tv_nsec >= 1'000'000'000) at.tv_sec++, at.tv_nsec -= 1'000'000'000;
    if (sem_timedwait(&posts, &at) == 0)
      consumed.fetch_add(1);
    else if (errno != EINTR && errno != ETIMEDOUT)
      corrupted.fetch_add(1);
    else if (stop_consumer)
      return nullptr;
  }
}

void* reader(void*) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(pipe_fds[0], buf, sizeof buf);
    if (n > 0) {
      bytes_read.fetch_add(n);
      continue;
    }
    if (stop_reader) return nullptr;
    usleep(500);
  }
}

// A few signals, a yield, a few more, a short sleep: thousands a second.
void* sender(void*) {
  unsigned seed = 12345;
  timespec nap{0, 50'000};
  for (long i = 1; !stop_sender; ++i) {
    int target = static_cast<int>(rand_r(&seed) % workers);
    if (pthread_kill(worker[target], SIGUSR1) == 0) usr1_sent.fetch_add(1);
    if (pthread_sigqueue(worker[target], queued_signal(), sigval{queued_tag + target}) == 0)
      queued_sent.fetch_add(1);
    if (i % 32 == 0)
      nanosleep(&nap, nullptr);
    else if (i % 4 == 0)
      sched_yield();
  }
  return nullptr;
}

double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Waits up to two seconds for done() to hold.
template <typename F>
bool settles(F done) {
  double until = now_s() + 2;
  while (!done()) {
    if (now_s() > until) return false;
    usleep(1000);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: signal_storm MS\n");
    return 2;
  }
  long ms = std::atol(argv[1]);
  sem_init(&posts, 0, 0);
  if (pipe(pipe_fds) != 0) return 2;
  fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
  fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK);
  install(timer_signal(), SA_RESTART);
  install(SIGUSR1, SA_ONSTACK);  // calls not restarted: waits see EINTR
  install(queued_signal(), SA_RESTART | SA_ONSTACK);
  // The main thread takes none of them, so that the counting below is not
  // interrupted: the timer's signal goes to the workers.
  sigset_t mine;
  sigemptyset(&mine);
  sigaddset(&mine, timer_signal());
  pthread_sigmask(SIG_BLOCK, &mine, nullptr);

  pthread_t consume_thread, read_thread, send_thread;
  // Helpers take no signal either (they inherit the main thread's mask).
  pthread_create(&consume_thread, nullptr, consumer, nullptr);
  pthread_create(&read_thread, nullptr, reader, nullptr);
  pthread_sigmask(SIG_UNBLOCK, &mine, nullptr);
  int w = 0;
  for (int i = 0; i < lockers; ++i) pthread_create(&worker[w++], nullptr, locker, nullptr);
  for (int i = 0; i < turn_takers; ++i)
    pthread_create(&worker[w++], nullptr, turn_taker, reinterpret_cast<void*>(intptr_t{i}));
  for (int i = 0; i < sleepers; ++i)
    pthread_create(&worker[w++], nullptr, sleeper, reinterpret_cast<void*>(intptr_t{i}));
  for (int i = 0; i < allocators; ++i)
    pthread_create(&worker[w++], nullptr, allocator, reinterpret_cast<void*>(intptr_t{i}));
  pthread_sigmask(SIG_BLOCK, &mine, nullptr);
  pthread_create(&send_thread, nullptr, sender, nullptr);

  sigevent event{};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = timer_signal();
  timer_t timer;
  if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) return 2;
  itimerspec every{{0, timer_period_ns}, {0, timer_period_ns}};
  double armed = now_s();
  timer_settime(timer, 0, &every, nullptr);
  usleep(static_cast<useconds_t>(ms * 1000));
  itimerspec off{};
  timer_settime(timer, 0, &off, nullptr);
  double disarmed = now_s();
  stop_sender = 1;
  pthread_join(send_thread, nullptr);

  bool ok = true;
  auto fail = [&ok](const char* what) {
    std::fprintf(stderr, "signal_storm: %s\n", what);
    ok = false;
  };
  // Every queued signal runs, on its thread, before the workers stop.
  if (!settles([] { return queued_handled >= queued_sent; })) fail("queued signals were lost");
  usleep(20'000);  // a timer signal or SIGUSR1 still on its way
  stop_workers = 1;
  pthread_mutex_lock(&turn_lock);
  pthread_cond_broadcast(&turn_changed);
  pthread_mutex_unlock(&turn_lock);
  for (pthread_t t : worker) pthread_join(t, nullptr);

  long handled = timer_runs + usr1_handled + queued_handled;
  if (!settles([handled] { return consumed >= handled; })) fail("posts were lost");
  stop_consumer = 1;
  pthread_join(consume_thread, nullptr);
  if (!settles([] { return bytes_read >= bytes_written; })) fail("bytes written were lost");
  stop_reader = 1;
  pthread_join(read_thread, nullptr);

  timer_delete(timer);
  double expirations = double(timer_runs + timer_overruns);
  double expected = (disarmed - armed) * 1e9 / double(timer_period_ns);
  if (queued_handled != queued_sent) fail("queued signals ran a different number of times than sent");
  if (wrong_thread) fail("a queued signal's handler ran on another thread");
  if (usr1_handled > usr1_sent || usr1_handled == 0) fail("SIGUSR1 ran more often than sent, or never");
  // The kernel counts every expiration into the overruns of the signal it
  // delivers next, so none is invented; but the signal still pending when
  // the timer is disarmed is dropped with its overruns, which a slow machine
  // lets pile up: the count may fall short by those, not by half.
  if (expirations < expected / 2 || expirations > expected + 3)
    fail("timer expirations are not accounted for");
  if (consumed != handled) fail("posts consumed differ from handlers run");
  if (writes_failed) fail("a handler's write failed (the pipe stayed full)");
  if (bytes_read != bytes_written) fail("bytes read differ from bytes written");
  if (corrupted) fail("a worker found its data corrupted");
  if (guarded_a != guarded_b) fail("the mutex let two lockers in");
  if (!turns_taken[0] || !turns_taken[1] || turns_taken[0] - turns_taken[1] > 1 ||
      turns_taken[1] - turns_taken[0] > 1)
    fail("the turns were not taken in turn");

  std::printf(
      "signal_storm: %ld ms: timer %ld runs + %ld overruns (%.0f periods), SIGUSR1 %ld/%ld, "
      "queued %ld/%ld, posts %ld, bytes %ld, lock %ld, turns %ld+%ld: %s\n",
      ms, timer_runs.load(), timer_overruns.load(), expected, usr1_handled.load(), usr1_sent.load(),
      queued_handled.load(), queued_sent.load(), consumed.load(), bytes_read.load(), guarded_a,
      turns_taken[0], turns_taken[1], ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
