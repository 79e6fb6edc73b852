// Programs that end while other threads still run: what exit, a return from
// main, quick_exit and _exit do. One case per run, named by the first
// argument; exit_test.cpp runs each as a child, on loomkit and (for the cases
// whose outcome does not hang on timing) on the host's threads, and judges
// what it printed and how it ended. Everything is written with write(), unbuffered,
// so that the order of the lines is the order of the events.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace {

void say(const char* line) {
  if (write(1, line, std::strlen(line)) < 0) std::_Exit(99);
}

double now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Busy in the program's own code (preemptible) for `ms` milliseconds.
void spin_for(double ms) {
  double end = now_ms() + ms;
  while (now_ms() < end) {
  }
}

// --- a thread pool joined by a static destructor ---------------------------

class Pool {
 public:
  void start() { worker_ = std::thread([this] { run(); }); }
  void post(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
    wake_.notify_one();
  }
  ~Pool() {
    if (!worker_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
    say("pool joined\n");
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) break;  // stopping, with the queue drained
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
    say("worker leaves\n");
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread worker_;
};

Pool pool;

int pool_joined_by_static_destructor() {
  pool.start();
  // Jobs still queued when main returns: the worker runs them during exit.
  for (int i = 0; i < 3; ++i)
    pool.post([] {
      usleep(5000);
      say("job done\n");
    });
  say("main returns\n");
  return 0;
}

// --- an atexit handler that joins a thread ---------------------------------

pthread_t sleeper;

// A thread that sleeps 20 ms, says so and ends: what the exit handlers join.
void start_sleeper() {
  pthread_create(&sleeper, nullptr, [](void*) -> void* {
    usleep(20'000);
    say("sleeper ends\n");
    return nullptr;
  }, nullptr);
}

int atexit_joins_thread() {
  start_sleeper();
  std::atexit([] {
    say("handler joins\n");
    pthread_join(sleeper, nullptr);
    say("handler joined\n");
  });
  std::exit(0);
}

// --- a destructor that takes a lock a worker holds for 20 ms ---------------

pthread_mutex_t log_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> worker_holds{false};

struct Logger {
  bool armed = false;
  ~Logger() {
    if (!armed) return;
    pthread_mutex_lock(&log_lock);
    say("logger flushed\n");
    pthread_mutex_unlock(&log_lock);
  }
} logger;

int destructor_takes_held_lock() {
  logger.armed = true;
  pthread_t t;
  pthread_create(&t, nullptr, [](void*) -> void* {
    pthread_mutex_lock(&log_lock);
    worker_holds = true;
    usleep(20'000);
    say("worker unlocks\n");
    pthread_mutex_unlock(&log_lock);
    return nullptr;
  }, nullptr);
  while (!worker_holds) sched_yield();
  say("main returns\n");
  return 0;
}

// --- exit's thread, woken, runs before the thread that woke it --------------

pthread_mutex_t hand_over = PTHREAD_MUTEX_INITIALIZER;

int woken_exit_runs_before_its_waker() {
  pthread_t t;
  pthread_create(&t, nullptr, [](void*) -> void* {
    pthread_mutex_lock(&hand_over);
    worker_holds = true;
    usleep(10'000);
    pthread_mutex_unlock(&hand_over);
    spin_for(5000);  // the process must not wait for this
    say("waker finished spinning\n");
    return nullptr;
  }, nullptr);
  while (!worker_holds) sched_yield();
  std::atexit([] {
    double start = now_ms();
    pthread_mutex_lock(&hand_over);
    char line[64];
    std::snprintf(line, sizeof line, "lock taken after %.0f ms\n", now_ms() - start);
    say(line);
  });
  std::exit(0);
}

// --- a higher thread keeps the processor when exit's thread wakes ----------

int higher_thread_runs_before_exit_goes_on() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
  pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
  sched_param param{};
  param.sched_priority = 20;
  pthread_attr_setschedparam(&attr, &param);
  pthread_t t;
  if (pthread_create(&t, &attr, [](void*) -> void* {
        usleep(5'000);  // meanwhile the initial thread reaches its exit handler
        spin_for(300);
        say("higher thread done\n");
        return nullptr;
      }, nullptr) != 0)
    return 3;
  std::atexit([] {
    usleep(20'000);  // over while the higher thread spins
    say("handler goes on\n");
  });
  std::exit(0);
}

// --- exit's handler waits by yielding ---------------------------------------

std::atomic<bool> flag_set{false};

int handler_yields_until_flag() {
  pthread_t t;
  pthread_create(&t, nullptr, [](void*) -> void* {
    spin_for(10);  // never yields: only preemption lets the handler see the flag
    flag_set = true;
    spin_for(5000);
    return nullptr;
  }, nullptr);
  std::atexit([] {
    while (!flag_set) sched_yield();
    say("flag seen\n");
  });
  std::exit(0);
}

// --- exit from a thread while others spin: nothing runs after it -----------

void* spin_and_print(void*) {
  for (;;) {
    say(".");
    spin_for(0.2);
  }
}

pthread_mutex_t gate = PTHREAD_MUTEX_INITIALIZER;

int exit_while_others_spin() {
  pthread_t t[2];
  for (auto& x : t) pthread_create(&x, nullptr, spin_and_print, nullptr);
  pthread_t exiter;
  pthread_create(&exiter, nullptr, [](void*) -> void* {
    pthread_mutex_lock(&gate);
    pthread_t waiter;
    pthread_create(&waiter, nullptr, [](void*) -> void* {
      pthread_mutex_lock(&gate);
      say("waiter runs\n");
      return nullptr;
    }, nullptr);
    usleep(20'000);
    std::atexit([] {
      say("\nhandler starts\n");
      pthread_mutex_unlock(&gate);  // the waiter is ready now, but must wait
      spin_for(50);                 // many quanta: ticks land in it
      say("handler ends\n");
    });
    std::exit(4);
  }, nullptr);
  for (;;) spin_for(1);
}

// --- a deadlock during exit is reported, naming the threads ----------------

pthread_mutex_t never_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t never_signalled = PTHREAD_COND_INITIALIZER;
pthread_t stuck;

int deadlock_during_exit() {
  pthread_create(&stuck, nullptr, [](void*) -> void* {
    pthread_mutex_lock(&never_lock);
    pthread_cond_wait(&never_signalled, &never_lock);
    return nullptr;
  }, nullptr);
  std::atexit([] { pthread_join(stuck, nullptr); });
  std::exit(0);
}

// --- exit from another thread while a handler of the first waits ----------

// The second exit runs what is left (no handler runs twice) and its status
// is the process's.
std::atomic<int> handler_runs{0};

int second_exit_from_another_thread() {
  std::atexit([] {
    int n = ++handler_runs;
    char line[32];
    std::snprintf(line, sizeof line, "handler run %d\n", n);
    say(line);
    usleep(500'000);  // the other thread calls exit meanwhile
  });
  pthread_t t;
  pthread_create(&t, nullptr, [](void*) -> void* {
    usleep(10'000);
    say("second exit\n");
    std::exit(5);
  }, nullptr);
  std::exit(3);
}

// Exit's handler joins a thread that calls exit itself: the second exit
// ends the process.
pthread_t second_exiter;

int exit_joins_a_thread_that_exits() {
  pthread_create(&second_exiter, nullptr, [](void*) -> void* {
    usleep(10'000);
    std::exit(5);
  }, nullptr);
  std::atexit([] { pthread_join(second_exiter, nullptr); });
  std::exit(0);
}

// --- the last thread's end runs exit, whose handler needs a new thread -----

int last_thread_runs_a_blocking_handler() {
  std::atexit([] {
    pthread_t helper;
    pthread_create(&helper, nullptr, [](void*) -> void* {
      usleep(10'000);
      say("helper runs\n");
      return nullptr;
    }, nullptr);
    pthread_join(helper, nullptr);
    say("handler joined\n");
  });
  pthread_t t;
  pthread_create(&t, nullptr, [](void*) -> void* {
    usleep(10'000);
    say("last thread ends\n");
    return nullptr;
  }, nullptr);
  pthread_exit(nullptr);
}

// --- exit's handler ends its own thread -------------------------------------

// The exit does not go on; the two others, which never yield, need
// preemption again to finish, and the last of them ends the process.
std::atomic<bool> b_done{false};

int handler_ends_its_thread() {
  pthread_t a, b;
  pthread_create(&a, nullptr, [](void*) -> void* {
    while (!b_done) {
    }
    say("a done\n");
    return nullptr;
  }, nullptr);
  pthread_create(&b, nullptr, [](void*) -> void* {
    spin_for(5);
    say("b done\n");
    b_done = true;
    return nullptr;
  }, nullptr);
  std::atexit([] {
    say("handler ends its thread\n");
    pthread_exit(nullptr);
  });
  std::exit(0);
}

// --- quick_exit and _exit ---------------------------------------------------

struct NotOnQuickExit {
  bool armed = false;
  ~NotOnQuickExit() {
    if (armed) say("static destructor ran\n");
  }
} not_on_quick_exit;

int quick_exit_handler_joins() {
  not_on_quick_exit.armed = true;
  start_sleeper();
  std::at_quick_exit([] {
    pthread_join(sleeper, nullptr);
    say("quick handler joined\n");
  });
  std::quick_exit(6);
}

int underscore_exit_while_others_spin() {
  not_on_quick_exit.armed = true;
  std::atexit([] { say("atexit handler ran\n"); });
  pthread_t t;
  pthread_create(&t, nullptr, spin_and_print, nullptr);
  usleep(10'000);
  say("\n_exit\n");
  _exit(7);
}

struct Case {
  const char* name;
  int (*run)();
};

constexpr Case cases[] = {
    {"pool_joined_by_static_destructor", pool_joined_by_static_destructor},
    {"atexit_joins_thread", atexit_joins_thread},
    {"destructor_takes_held_lock", destructor_takes_held_lock},
    {"woken_exit_runs_before_its_waker", woken_exit_runs_before_its_waker},
    {"higher_thread_runs_before_exit_goes_on", higher_thread_runs_before_exit_goes_on},
    {"handler_yields_until_flag", handler_yields_until_flag},
    {"exit_while_others_spin", exit_while_others_spin},
    {"deadlock_during_exit", deadlock_during_exit},
    {"second_exit_from_another_thread", second_exit_from_another_thread},
    {"exit_joins_a_thread_that_exits", exit_joins_a_thread_that_exits},
    {"last_thread_runs_a_blocking_handler", last_thread_runs_a_blocking_handler},
    {"handler_ends_its_thread", handler_ends_its_thread},
    {"quick_exit_handler_joins", quick_exit_handler_joins},
    {"underscore_exit_while_others_spin", underscore_exit_while_others_spin},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2)
    for (const Case& c : cases)
      if (std::strcmp(c.name, argv[1]) == 0) return c.run();
  std::fprintf(stderr, "usage: exit_cases CASE\n");
  return 2;
}
