// fork, _Fork and vfork on loomkit, from any thread, while others run.
// Every case is a probe (process_probes.h); a forked child checks what it
// has and reports through its exit status (0: all held), so a fault in the
// child shows as another status, a signal or a time-out.
#include "loomkit.h"

#include <dlfcn.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>

#include "process_probes.h"
#include "base/stats.h"

namespace {

using namespace probes;

// A spinner that never yields, and the initial thread sleeping until it
// stops it: only a tick lets the sleeper wake, so this holds only where
// preemption works. Creation and join are exercised on the way.
bool preemption_works() {
  static std::atomic<bool> stop;
  stop = false;
  pthread_t t;
  if (pthread_create(&t, nullptr, [](void*) -> void* {
        while (!stop.load(std::memory_order_relaxed)) {
        }
        return reinterpret_cast<void*>(7);
      }, nullptr) != 0)
    return false;
  usleep(2000);
  stop = true;
  void* result = nullptr;
  return pthread_join(t, &result) == 0 && result == reinterpret_cast<void*>(7);
}

bool gone(pthread_t t) { return pthread_kill(t, 0) == ESRCH; }

loomkit_stats stats_now() {
  loomkit_stats s;
  loomkit_get_stats(&s);
  return s;
}

// --- the child has the calling thread alone ---------------------------------

std::atomic<long> spins{0}, yields{0}, naps{0};
pthread_mutex_t held_by_forker = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t held_by_worker;  // error-checking
pthread_mutex_t cond_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t never_signalled = PTHREAD_COND_INITIALIZER;
std::atomic<int> started{0};

void* spinner(void*) {
  ++started;
  for (;;) spins.fetch_add(1, std::memory_order_relaxed);
}
void* yielder(void*) {
  ++started;
  for (;;) {
    yields.fetch_add(1, std::memory_order_relaxed);
    sched_yield();
  }
}
void* napper(void*) {
  ++started;
  for (;;) {
    usleep(300);
    naps.fetch_add(1, std::memory_order_relaxed);
  }
}
void* waits_for_forkers_mutex(void*) {
  ++started;
  pthread_mutex_lock(&held_by_forker);
  std::fprintf(stderr, "pid %d: a thread that should be gone took the mutex\n", getpid());
  _exit(3);
}
void* waits_on_cond(void*) {
  ++started;
  pthread_mutex_lock(&cond_mutex);
  for (;;) pthread_cond_wait(&never_signalled, &cond_mutex);
}
pthread_key_t key;

void* holds_mutex(void*) {
  pthread_mutex_lock(&held_by_worker);
  pthread_setspecific(key, &key);
  ++started;
  for (;;) usleep(100'000);
}
pthread_t join_target;
void* joins(void*) {
  ++started;
  pthread_join(join_target, nullptr);
  return nullptr;
}

bool child_is_alone_probe() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  pthread_mutex_init(&held_by_worker, &attr);
  pthread_key_create(&key, nullptr);
  pthread_mutex_lock(&held_by_forker);

  void* (*routines[])(void*) = {spinner, yielder, napper, waits_for_forkers_mutex,
                                waits_on_cond, holds_mutex, joins};
  constexpr int n = sizeof routines / sizeof routines[0];
  pthread_t threads[n + 2];
  pthread_create(&join_target, nullptr, spinner, nullptr);
  for (int i = 0; i < n; ++i) pthread_create(&threads[i], nullptr, routines[i], nullptr);
  while (started < n + 1) usleep(1000);
  usleep(5000);  // every one of them is where it waits
  // One that has ended and is not joined, and one created that never ran.
  pthread_create(&threads[n], nullptr, [](void*) -> void* { return nullptr; }, nullptr);
  usleep(2000);
  pthread_create(&threads[n + 1], nullptr, spinner, nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    auto check = [&]() -> bool {
      for (pthread_t t : threads) CHECK_OR_FAIL(gone(t));
      CHECK_OR_FAIL(gone(join_target));
      CHECK_OR_FAIL(pthread_join(threads[n], nullptr) == ESRCH);
      CHECK_OR_FAIL(pthread_detach(threads[0]) == ESRCH);
      // None of them runs here.
      long s = spins, y = yields, z = naps;
      usleep(20'000);
      CHECK_OR_FAIL(spins == s && yields == y && naps == z);
      // A lock a gone thread held stays held; one a gone thread waited for
      // is not handed to it.
      CHECK_OR_FAIL(pthread_mutex_trylock(&held_by_worker) == EBUSY);
      CHECK_OR_FAIL(pthread_mutex_unlock(&held_by_worker) == EPERM);
      CHECK_OR_FAIL(pthread_mutex_unlock(&held_by_forker) == 0);
      CHECK_OR_FAIL(pthread_mutex_trylock(&held_by_forker) == 0);
      CHECK_OR_FAIL(pthread_mutex_unlock(&held_by_forker) == 0);
      // The gone waiter had let go of its mutex to wait, and a broadcast
      // does not give it back to it.
      CHECK_OR_FAIL(pthread_cond_broadcast(&never_signalled) == 0);
      CHECK_OR_FAIL(pthread_mutex_trylock(&cond_mutex) == 0);
      CHECK_OR_FAIL(pthread_mutex_unlock(&cond_mutex) == 0);
      // The gone threads' stacks, thread-local storage blocks and control
      // blocks came back to the pools: as many new threads as had stacks,
      // all alive at once, map none. A
      // new thread on a gone one's control block is neither the owner of
      // its lock nor sees its thread-specific value.
      loomkit_stats before = stats_now();
      pthread_t fresh[n + 1];
      for (auto& t : fresh)
        CHECK_OR_FAIL(pthread_create(&t, nullptr, [](void*) -> void* {
                        bool clean = pthread_getspecific(key) == nullptr &&
                                     pthread_mutex_unlock(&held_by_worker) == EPERM;
                        usleep(3000);
                        return clean ? &key : nullptr;
                      }, nullptr) == 0);
      for (auto& t : fresh) {
        void* clean = nullptr;
        CHECK_OR_FAIL(pthread_join(t, &clean) == 0);
        CHECK_OR_FAIL(clean == &key);
      }
      CHECK_OR_FAIL(stats_now().stacks_mapped == before.stacks_mapped);
      CHECK_OR_FAIL(stats_now().tls_blocks_mapped == before.tls_blocks_mapped);
      CHECK_OR_FAIL(preemption_works());
      return true;
    };
    if (!check()) _exit(1);
    pthread_exit(nullptr);  // its only thread: the process ends with status 0
  }
  int status = wait_for(pid);
  // The parent's threads are all still there and running.
  long s = spins;
  usleep(10'000);
  CHECK_OR_FAIL(spins != s);
  CHECK_OR_FAIL(!gone(threads[0]));
  CHECK_OR_FAIL(exited_with(status, 0));
  return true;
}

// A lock a gone thread held stays held: a child that waits for it waits for
// good, and loomkit says whose it was.
bool waiting_for_a_gone_owner_probe() {
  static pthread_mutex_t taken = PTHREAD_MUTEX_INITIALIZER;
  static std::atomic<bool> holding{false};
  pthread_t owner;
  pthread_create(&owner, nullptr, [](void*) -> void* {
    pthread_mutex_lock(&taken);
    holding = true;
    for (;;) usleep(100'000);
  }, nullptr);
  while (!holding) usleep(500);
  int err[2];
  CHECK_OR_FAIL(pipe(err) == 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(err[1], 2);
    pthread_mutex_lock(&taken);
    _exit(0);  // never reached
  }
  close(err[1]);
  std::string report;
  char buf[512];
  for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(n));
  close(err[0]);
  int status = wait_for(pid);
  CHECK_OR_FAIL(exited_with(status, 70));
  std::string expected = "held by thread " + std::to_string(owner & 0xffffffff) +
                         ", which has ended";
  CHECK_OR_FAIL(report.find("thread 1 (initial): waits for mutex") != std::string::npos);
  CHECK_OR_FAIL(report.find(expected) != std::string::npos);
  return true;
}

// --- fork from a thread that is not the initial one -------------------------

pthread_t initial;

bool fork_from_worker_probe() {
  initial = pthread_self();
  pthread_t spin;
  pthread_create(&spin, nullptr, spinner, nullptr);
  static pthread_t worker;
  static int child_status = -4;
  pthread_create(&worker, nullptr, [](void*) -> void* {
    usleep(2000);
    pid_t pid = fork();
    if (pid == 0) {
      // The child's main thread is gone; this one returns from its start
      // routine, and as the last thread that ends the process with status 0.
      bool ok = gone(initial) && pthread_equal(pthread_self(), worker) && preemption_works();
      if (!ok) _exit(1);
      return nullptr;
    }
    child_status = wait_for(pid);
    return nullptr;
  }, nullptr);
  CHECK_OR_FAIL(pthread_join(worker, nullptr) == 0);
  CHECK_OR_FAIL(exited_with(child_status, 0));
  return true;
}

// --- pthread_atfork handlers, in order, around loomkit's own work ----------

char order[64];
int order_len = 0;
void mark(char c) {
  if (order_len < 63) order[order_len++] = c;
}
pthread_mutex_t slow = PTHREAD_MUTEX_INITIALIZER;
pthread_t lock_holder;
bool alone_in_first_child_handler = false;
bool created_in_child_handler = false;

bool atfork_order_probe() {
  std::atomic<bool> holding{false};
  pthread_create(&lock_holder, nullptr, [](void* h) -> void* {
    pthread_mutex_lock(&slow);
    *static_cast<std::atomic<bool>*>(h) = true;
    usleep(10'000);
    pthread_mutex_unlock(&slow);
    for (;;) usleep(1000);
  }, &holding);
  while (!holding) usleep(500);
  // Prepare handlers run in reverse order of registration, the parent's and
  // the child's in order. The second prepare handler blocks on a lock
  // another thread holds: it parks, and that thread runs meanwhile.
  pthread_atfork([] { mark('1'); }, [] { mark('a'); }, [] {
    alone_in_first_child_handler = gone(lock_holder);
    created_in_child_handler = preemption_works();
    mark('A');
  });
  pthread_atfork([] {
    pthread_mutex_lock(&slow);
    mark('2');
  }, [] {
    pthread_mutex_unlock(&slow);
    mark('b');
  }, [] {
    pthread_mutex_unlock(&slow);
    mark('B');
  });
  pthread_atfork([] { mark('3'); }, [] { mark('c'); }, [] { mark('C'); });
  pid_t pid = fork();
  if (pid == 0) {
    order[order_len] = 0;
    bool ok = std::strcmp(order, "321ABC") == 0 && alone_in_first_child_handler &&
              created_in_child_handler && pthread_mutex_trylock(&slow) == 0;
    if (!ok) std::fprintf(stderr, "child: order %s\n", order);
    _exit(ok ? 0 : 1);
  }
  order[order_len] = 0;
  CHECK_OR_FAIL(std::strcmp(order, "321abc") == 0);
  CHECK_OR_FAIL(exited_with(wait_for(pid), 0));
  // _Fork and vfork run no handlers.
  order_len = 0;
  pid = _Fork();
  if (pid == 0) _exit(order_len == 0 && !gone(pthread_self()) && gone(lock_holder) ? 0 : 1);
  CHECK_OR_FAIL(order_len == 0);
  CHECK_OR_FAIL(exited_with(wait_for(pid), 0));
  return true;
}

// --- a module's handlers go when it is unloaded -----------------------------

// loomkit stands between every registration and the C library: the handle
// that names the registering module must still reach it.
bool unloaded_modules_handlers_are_dropped_probe() {
  void* module = dlopen(ATFORK_MODULE, RTLD_NOW);
  CHECK_OR_FAIL(module != nullptr);
  auto handlers_run = reinterpret_cast<int (*)()>(dlsym(module, "module_handlers_run"));
  CHECK_OR_FAIL(handlers_run != nullptr);
  pid_t pid = fork();
  if (pid == 0) _exit(handlers_run() == 2 ? 0 : 1);  // its prepare and child handlers
  CHECK_OR_FAIL(handlers_run() == 2);                // its prepare and parent handlers
  CHECK_OR_FAIL(exited_with(wait_for(pid), 0));
  CHECK_OR_FAIL(dlclose(module) == 0);
  CHECK_OR_FAIL(dlopen(ATFORK_MODULE, RTLD_NOW | RTLD_NOLOAD) == nullptr);  // unmapped
  // A handler left behind would jump into the unmapped module, here and in the child.
  pid = fork();
  if (pid == 0) _exit(0);
  CHECK_OR_FAIL(exited_with(wait_for(pid), 0));
  return true;
}

// --- forks under preemption, from several threads, again and again --------

pthread_mutex_t shared_lock = PTHREAD_MUTEX_INITIALIZER;
long shared_count = 0;
pthread_t busy[4];
std::atomic<int> child_failures{0}, children{0};

void* lock_and_yield(void*) {
  for (unsigned i = 0;; ++i) {
    pthread_mutex_lock(&shared_lock);
    ++shared_count;
    if (i % 3 == 0) sched_yield();  // switched out while holding it
    spin_for(0.05);
    pthread_mutex_unlock(&shared_lock);
    if (i % 5 == 0) sched_yield();
    spin_for(0.05);
  }
}

// What every child of the loop checks: it is alone, can create, sleep and be
// preempted; one in ten forks again and its child checks the same.
bool forked_child_checks(int depth) {
  for (pthread_t t : busy) CHECK_OR_FAIL(gone(t));
  CHECK_OR_FAIL(preemption_works());
  if (depth == 0 && children % 10 == 0)
    CHECK_OR_FAIL(exited_with(fork_and_wait([] { return forked_child_checks(1); }), 0));
  return true;
}

void fork_repeatedly(int times) {
  for (int i = 0; i < times; ++i) {
    ++children;
    int status = fork_and_wait([] { return forked_child_checks(0); }, 20'000);
    if (!exited_with(status, 0)) {
      ++child_failures;
      std::fprintf(stderr, "a child ended with status %d\n", status);
    }
    spin_for(0.3);
  }
}

bool fork_under_preemption_probe() {
  for (auto& t : busy) pthread_create(&t, nullptr, lock_and_yield, nullptr);
  pthread_t forkers[2];
  for (auto& t : forkers)
    pthread_create(&t, nullptr, [](void*) -> void* {
      fork_repeatedly(100);
      return nullptr;
    }, nullptr);
  fork_repeatedly(100);
  for (auto& t : forkers) pthread_join(t, nullptr);
  CHECK_OR_FAIL(children == 300);
  CHECK_OR_FAIL(child_failures == 0);
  long before = shared_count;
  usleep(10'000);
  pthread_mutex_lock(&shared_lock);
  CHECK_OR_FAIL(shared_count > before);  // the parent's lockers are still at work
  pthread_mutex_unlock(&shared_lock);
  return true;
}

// --- a once whose initialiser did not survive the fork runs again ----------

pthread_once_t once = PTHREAD_ONCE_INIT;
std::atomic<bool> in_initialiser{false}, forked{false};
int initialised_by = 0;

bool once_runs_again_in_child_probe() {
  pthread_t t;
  pthread_create(&t, nullptr, [](void*) -> void* {
    pthread_once(&once, [] {
      in_initialiser = true;
      while (!forked) usleep(1000);  // still inside when the process is copied
      initialised_by = 1;
    });
    return nullptr;
  }, nullptr);
  while (!in_initialiser) usleep(500);
  pid_t pid = fork();
  if (pid == 0) {
    pthread_once(&once, [] { initialised_by = 2; });
    _exit(initialised_by == 2 ? 0 : 1);
  }
  forked = true;
  CHECK_OR_FAIL(exited_with(wait_for(pid), 0));
  pthread_join(t, nullptr);
  CHECK_OR_FAIL(initialised_by == 1);  // in the parent it ran once, in its thread
  return true;
}

// --- vfork: the child on the parent's memory, the parent suspended ---------

// Each child does one thing a vfork child does before it execs or ends, from
// a worker while another thread spins and another is parked reading a pipe;
// the parent's threads, masks, handlers and I/O waits must be as they were.
int vfork_shared = 0;
std::atomic<int> parent_handled{0}, exit_handlers_run{0};
int parked_pipe[2];
pthread_mutex_t held_by_other = PTHREAD_MUTEX_INITIALIZER;

struct VforkCase {
  const char* name;
  void (*child)();
  int status;  // the child's exit status, or minus the signal that ends it
};

void child_execs() { execl("/bin/sh", "sh", "-c", "exit 7", static_cast<char*>(nullptr)); }
void child_blocks_a_signal() {
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigprocmask(SIG_BLOCK, &usr1, nullptr);
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
  _exit(3);
}
void child_sets_actions() {
  signal(SIGUSR1, SIG_IGN);
  signal(SIGUSR2, [](int) {});
  _exit(4);
}
void child_moves_descriptors() {
  // The parent's reader waits on parked_pipe[0]: the child's close is its own.
  close(parked_pipe[0]);
  dup2(parked_pipe[1], 20);
  close(20);
  _exit(5);
}
void child_writes_and_signals() {
  char c = 'x';
  int p[2];
  bool ok = pipe(p) == 0 && write(p[1], &c, 1) == 1 && read(p[0], &c, 1) == 1 && c == 'x' &&
            kill(getpid(), 0) == 0 && gettid() == getpid() && sched_yield() == 0;
  _exit(ok ? 6 : 1);
}
void child_writes_memory() {
  vfork_shared = 42;  // seen by the parent: the memory is one
  _exit(0);
}
void child_calls_exit() { std::exit(8); }  // ends as _exit: no exit handler of the parent's runs
void child_waits_for_another_thread() { pthread_mutex_lock(&held_by_other); }
void child_raises() { raise(SIGUSR1); }  // the parent's handler is not the child's
void child_sleeps() {
  usleep(1000);
  _exit(9);
}
void child_creates_a_thread() {
  pthread_t t;
  _exit(pthread_create(&t, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == EAGAIN ? 10 : 1);
}
void child_lowers_its_address_space() {
  // The child's own limit: the parent's threads still get their stacks at their first run.
  rlimit as;
  getrlimit(RLIMIT_AS, &as);
  as.rlim_cur = 64 << 20;
  _exit(setrlimit(RLIMIT_AS, &as) == 0 ? 11 : 1);
}

const VforkCase vfork_cases[] = {
    {"exec", child_execs, 7},
    {"sigprocmask", child_blocks_a_signal, 3},
    {"sigaction", child_sets_actions, 4},
    {"close and dup2", child_moves_descriptors, 5},
    {"write, read, kill, gettid, sched_yield", child_writes_and_signals, 6},
    {"memory", child_writes_memory, 0},
    {"exit", child_calls_exit, 8},
    {"a wait for another thread", child_waits_for_another_thread, 70},
    {"raise", child_raises, -SIGUSR1},
    {"sleep", child_sleeps, 9},
    {"pthread_create", child_creates_a_thread, 10},
    {"setrlimit", child_lowers_its_address_space, 11},
};

// Whether a thread that has not run yet has its stack: only while a limit
// could refuse the mapping at its first run.
bool new_thread_has_a_stack() {
  pthread_t t;
  pthread_create(&t, nullptr, [](void*) -> void* { return nullptr; }, nullptr);
  pthread_attr_t attr;
  pthread_getattr_np(t, &attr);
  void* stack = nullptr;
  size_t size = 0;
  pthread_attr_getstack(&attr, &stack, &size);
  pthread_attr_destroy(&attr);
  pthread_join(t, nullptr);
  return stack != nullptr;
}

bool vfork_probe() {
  bool stack_at_creation = new_thread_has_a_stack();
  std::atexit([] { ++exit_handlers_run; });
  signal(SIGUSR1, [](int) { ++parent_handled; });
  CHECK_OR_FAIL(pipe(parked_pipe) == 0);
  pthread_t t, reader, holder;
  pthread_create(&t, nullptr, spinner, nullptr);
  static char got = 0;
  static ssize_t read_result = 0;
  pthread_create(&reader, nullptr, [](void*) -> void* {
    read_result = read(parked_pipe[0], &got, 1);
    return nullptr;
  }, nullptr);
  static std::atomic<bool> release{false};
  pthread_create(&holder, nullptr, [](void*) -> void* {
    pthread_mutex_lock(&held_by_other);
    while (!release) usleep(1000);
    pthread_mutex_unlock(&held_by_other);
    return nullptr;
  }, nullptr);
  usleep(5000);
  static bool ok;
  pthread_t worker;
  pthread_create(&worker, nullptr, [](void*) -> void* {
    ok = true;
    for (const VforkCase& c : vfork_cases) {
      pid_t pid = vfork();
      if (pid == 0) {
        c.child();
        _exit(100);
      }
      int status = wait_for(pid);
      bool as_expected = c.status >= 0 ? exited_with(status, c.status)
                                       : status >= 0 && WIFSIGNALED(status) && WTERMSIG(status) == -c.status;
      if (!as_expected) {
        std::fprintf(stderr, "vfork child \"%s\": status %d\n", c.name, status);
        ok = false;
      }
    }
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    if (sigismember(&now, SIGUSR1)) ok = false;
    return nullptr;
  }, nullptr);
  pthread_join(worker, nullptr);
  CHECK_OR_FAIL(ok);
  CHECK_OR_FAIL(vfork_shared == 42);
  CHECK_OR_FAIL(exit_handlers_run == 0);
  CHECK_OR_FAIL(parent_handled == 0);
  raise(SIGUSR1);  // the parent's handler is still its own, and runs
  CHECK_OR_FAIL(parent_handled == 1);
  CHECK_OR_FAIL(read_result == 0 && got == 0);  // still parked
  CHECK_OR_FAIL(write(parked_pipe[1], "y", 1) == 1);
  pthread_join(reader, nullptr);
  CHECK_OR_FAIL(read_result == 1 && got == 'y');
  release = true;
  pthread_join(holder, nullptr);
  CHECK_OR_FAIL(new_thread_has_a_stack() == stack_at_creation);  // the child's limit was its own
  long s = spins;
  usleep(5000);
  CHECK_OR_FAIL(spins != s);
  return true;
}

const Probe fork_probes[] = {
    {"child_is_alone", child_is_alone_probe, nullptr},
    {"waiting_for_a_gone_owner", waiting_for_a_gone_owner_probe, nullptr},
    {"fork_from_worker", fork_from_worker_probe, nullptr},
    {"atfork_order", atfork_order_probe, nullptr},
    {"unloaded_modules_handlers_are_dropped", unloaded_modules_handlers_are_dropped_probe, nullptr},
    // A short quantum, so that the forks land while threads are preempted
    // anywhere, holding the lock or in the middle of loomkit calls.
    {"fork_under_preemption", fork_under_preemption_probe, "100"},
    {"once_runs_again_in_child", once_runs_again_in_child_probe, nullptr},
    {"vfork", vfork_probe, nullptr},
};

class Fork : public testing::TestWithParam<Probe> {};

TEST_P(Fork, InChild) { expect_probe_passes(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Probe, Fork, testing::ValuesIn(fork_probes),
                         [](const testing::TestParamInfo<Probe>& p) { return std::string(p.param.name); });

}  // namespace

int main(int argc, char** argv) { return probe_main(argc, argv, fork_probes); }
