// The C++ standard library's threads on loomkit. This binary links
// libloomkit.so ahead of libc, so every threads call that std:: makes, from
// the headers or from inside libstdc++, runs on loomkit threads.
//
// The waits that libstdc++ implements with atomics and futex system calls
// (semaphores, latches, barriers, atomic wait, promise/future) are run as
// child processes of this binary (`--probe NAME`) under a time limit, since
// a thread asleep in the kernel stops every loomkit thread.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <latch>
#include <mutex>
#include <semaphore>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "process_probes.h"
#include "base/stats.h"

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

namespace {

// Time-outs must not come early; they may come late by this much on a busy
// machine (loomkit itself is late by about one quantum, 1 ms).
constexpr double late_ms = 500;
// A notified wait must end long before its deadline.
constexpr auto far_deadline = 10s;

loomkit_stats stats_now() {
  loomkit_stats s;
  loomkit_get_stats(&s);
  return s;
}

pid_t thread_id() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The kernel's threads of the process.
int kernel_threads() {
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

double ms_since(steady::time_point start) {
  return std::chrono::duration<double, std::milli>(steady::now() - start).count();
}

// --- It is loomkit -----------------------------------------------------------

// Each has a thread id of its own while it lives, as on the host.
TEST(OnLoomkit, EveryStdThreadRunsOnTheProcessKernelThreadAndIsCountedByLoomkit) {
  const pid_t main_tid = thread_id();
  const auto before = stats_now();
  constexpr int n = 8;
  std::vector<pid_t> tids(n, 0);
  std::vector<int> kernel(n, 0);
  std::latch all_started(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      tids[i] = thread_id();
      kernel[i] = kernel_threads();
      all_started.arrive_and_wait();
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(kernel[i], 1) << "thread " << i;
    EXPECT_NE(tids[i], main_tid) << "thread " << i;
    for (int j = 0; j < i; ++j) EXPECT_NE(tids[i], tids[j]) << "threads " << j << " and " << i;
  }
  EXPECT_EQ(stats_now().threads_created - before.threads_created, static_cast<unsigned>(n));
}

TEST(OnLoomkit, ThreadLocalIsPerStdThread) {
  // Each loomkit thread has a thread-local storage block of its own (where
  // the processor lets the switch move the thread pointer cheaply, as here):
  // a std::thread starts from the variable's initial value and its writes
  // stay its own.
  static thread_local int slot = 0;
  slot = 1;
  int seen_in_thread = -1;
  const int* address_in_thread = nullptr;
  std::thread([&] {
    seen_in_thread = slot;
    address_in_thread = &slot;
    slot = 2;
  }).join();
  EXPECT_EQ(seen_in_thread, 0);
  EXPECT_NE(address_in_thread, &slot);
  EXPECT_EQ(slot, 1);
}

// --- std::thread and std::jthread -------------------------------------------

TEST(StdThread, JoinWaitsForTheThreadAndIdsDiffer) {
  std::thread::id inside;
  bool ran = false;
  std::thread t([&] {
    std::this_thread::sleep_for(5ms);  // the joiner has to wait
    inside = std::this_thread::get_id();
    ran = true;
  });
  const auto id = t.get_id();
  EXPECT_NE(id, std::this_thread::get_id());
  t.join();
  EXPECT_TRUE(ran);
  EXPECT_EQ(inside, id);
  EXPECT_FALSE(t.joinable());
}

TEST(StdThread, DetachedThreadRunsToItsEnd) {
  const auto before = stats_now();
  std::atomic<bool> done{false};
  std::thread([&] {
    std::this_thread::yield();
    done = true;
  }).detach();
  EXPECT_EQ(stats_now().threads_detached - before.threads_detached, 1u);
  for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(done);
}

// Threads that switched away mid-run and ended, then new threads started
// while a yield hands the processor over: loomkit crashed on the first run
// of such a thread (see the probe table below); run as a child so that a
// crash fails this test alone.
bool start_after_ended_probe() {
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> first;
    for (int i = 0; i < 3; ++i) first.emplace_back([] { std::this_thread::yield(); });
    for (auto& t : first) t.join();
    int ran = 0;
    std::thread a([&] { ++ran; }), b([&] { ++ran; });
    std::this_thread::yield();
    a.join();
    b.join();
    if (ran != 2) return false;
  }
  return true;
}

TEST(StdThread, ExceptionsPropagateInsideTheThread) {
  std::string caught;
  std::thread([&] {
    try {
      throw std::runtime_error("inside");
    } catch (const std::exception& e) {
      caught = e.what();
    }
  }).join();
  EXPECT_EQ(caught, "inside");
}

TEST(Jthread, StopTokenEndsTheLoopAndTheDestructorJoins) {
  int rounds = 0;
  bool callback_ran = false;
  {
    std::jthread t([&](std::stop_token st) {
      std::stop_callback cb(st, [&] { callback_ran = true; });
      while (!st.stop_requested()) {
        ++rounds;
        std::this_thread::sleep_for(1ms);
      }
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_GT(rounds, 0);
  }  // request_stop() and join()
  EXPECT_TRUE(callback_ran);
  const int after = rounds;
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(rounds, after);
}

TEST(Jthread, ConditionVariableAnyWaitEndsOnStopRequest) {
  std::mutex m;
  std::condition_variable_any cv;
  bool woke_by_stop = false;
  std::jthread t([&](std::stop_token st) {
    std::unique_lock lock(m);
    // Nobody ever makes the predicate true; only the stop ends the wait.
    woke_by_stop = !cv.wait(lock, st, [] { return false; }) && st.stop_requested();
  });
  std::this_thread::sleep_for(10ms);
  t.request_stop();
  t.join();
  EXPECT_TRUE(woke_by_stop);
}

// --- Mutexes ----------------------------------------------------------------

TEST(Mutex, ExcludesAcrossPreemptionAndYields) {
  std::mutex m;
  int inside = 0, overlaps = 0;
  long total = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        std::lock_guard lock(m);
        if (++inside != 1) ++overlaps;
        if (k % 16 == 0) std::this_thread::yield();  // hold it across a switch
        ++total;
        --inside;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(total, 800);
}

TEST(Mutex, RecursiveMutexRelocksInItsOwnerOnly) {
  std::recursive_mutex m;
  m.lock();
  ASSERT_TRUE(m.try_lock());
  bool other_got_it = true;
  std::thread([&] { other_got_it = m.try_lock(); }).join();
  EXPECT_FALSE(other_got_it);
  m.unlock();
  m.unlock();
  std::thread([&] {
    other_got_it = m.try_lock();
    if (other_got_it) m.unlock();
  }).join();
  EXPECT_TRUE(other_got_it);
}

TEST(Mutex, TimedMutexTryLockForTimesOutWhileHeldAndSucceedsOnRelease) {
  std::timed_mutex m;
  m.lock();
  bool got = true;
  double waited = 0;
  std::thread([&] {
    const auto start = steady::now();
    got = m.try_lock_for(50ms);
    waited = ms_since(start);
  }).join();
  EXPECT_FALSE(got);
  EXPECT_GE(waited, 50.0);
  EXPECT_LT(waited, 50.0 + late_ms);

  std::thread t([&] {
    const auto start = steady::now();
    got = m.try_lock_for(far_deadline);
    waited = ms_since(start);
    if (got) m.unlock();
  });
  std::this_thread::sleep_for(20ms);
  m.unlock();
  t.join();
  EXPECT_TRUE(got);
  EXPECT_LT(waited, 1000.0);
}

TEST(Mutex, SharedMutexReadersOverlapWriterExcludes) {
  std::shared_mutex m;
  int readers_in = 0, most_readers = 0;
  bool writer_saw_reader = false;
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      std::shared_lock lock(m);
      most_readers = std::max(most_readers, ++readers_in);
      std::this_thread::sleep_for(10ms);  // the others come in meanwhile
      --readers_in;
    });
  std::this_thread::sleep_for(2ms);
  std::thread writer([&] {
    std::unique_lock lock(m);
    writer_saw_reader = readers_in != 0;
  });
  for (auto& t : readers) t.join();
  writer.join();
  EXPECT_EQ(most_readers, 3);
  EXPECT_FALSE(writer_saw_reader);
  EXPECT_TRUE(m.try_lock());
  EXPECT_FALSE(m.try_lock_shared());
  m.unlock();
}

// --- Condition variables ----------------------------------------------------

enum class Wait { for_, until_steady, until_system };

struct CvCase {
  const char* name;
  Wait how;
};

std::cv_status wait_with(Wait how, std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         std::chrono::milliseconds d) {
  switch (how) {
    case Wait::for_: return cv.wait_for(lock, d);
    case Wait::until_steady: return cv.wait_until(lock, steady::now() + d);
    case Wait::until_system: return cv.wait_until(lock, std::chrono::system_clock::now() + d);
  }
  return std::cv_status::no_timeout;
}

class CondVar : public ::testing::TestWithParam<CvCase> {};

TEST_P(CondVar, TimesOutNoEarlierThanItsDeadline) {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lock(m);
  const auto start = steady::now();
  EXPECT_EQ(wait_with(GetParam().how, cv, lock, 50ms), std::cv_status::timeout);
  const double waited = ms_since(start);
  EXPECT_GE(waited, 49.0);  // system_clock may step by less than a millisecond
  EXPECT_LT(waited, 50.0 + late_ms);
  EXPECT_TRUE(lock.owns_lock());
}

TEST_P(CondVar, NotificationEndsTheWaitLongBeforeTheDeadline) {
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  std::cv_status status = std::cv_status::timeout;
  double waited = 0;
  std::thread waiter([&] {
    std::unique_lock lock(m);
    const auto start = steady::now();
    while (!ready) {
      status = wait_with(GetParam().how, cv, lock, far_deadline);
      if (status == std::cv_status::timeout) break;
    }
    waited = ms_since(start);
  });
  std::this_thread::sleep_for(20ms);
  {
    std::lock_guard lock(m);
    ready = true;
  }
  cv.notify_one();
  waiter.join();
  EXPECT_EQ(status, std::cv_status::no_timeout);
  EXPECT_LT(waited, 1000.0);
}

INSTANTIATE_TEST_SUITE_P(Clocks, CondVar,
                         ::testing::Values(CvCase{"wait_for", Wait::for_},
                                           CvCase{"wait_until_steady", Wait::until_steady},
                                           CvCase{"wait_until_system", Wait::until_system}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(CondVarAll, NotifyAllWakesEveryWaiter) {
  std::mutex m;
  std::condition_variable cv;
  bool go = false;
  int woken = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 5; ++i)
    threads.emplace_back([&] {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return go; });
      ++woken;
    });
  std::this_thread::sleep_for(5ms);
  {
    std::lock_guard lock(m);
    go = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken, 5);
}

// --- this_thread, call_once, async -------------------------------------------

TEST(ThisThread, SleepForParksOnlyTheCaller) {
  std::atomic<bool> stop{false};
  long spins = 0;
  std::thread busy([&] {
    while (!stop) ++spins;  // preempted, never yields
  });
  const auto start = steady::now();
  std::this_thread::sleep_for(30ms);
  const double slept = ms_since(start);
  stop = true;
  busy.join();
  EXPECT_GE(slept, 30.0);
  EXPECT_LT(slept, 30.0 + late_ms);
  EXPECT_GT(spins, 0) << "the other thread did not run while main slept";
}

TEST(ThisThread, YieldRunsTheReadyThreadsFirst) {
  std::string trace;
  std::thread a([&] { trace += 'a'; });
  std::thread b([&] { trace += 'b'; });
  std::this_thread::yield();
  trace += 'm';
  a.join();
  b.join();
  EXPECT_EQ(trace, "abm");
}

TEST(CallOnce, RunsOnceWhileOthersWaitForIt) {
  std::once_flag flag;
  int calls = 0;
  std::vector<int> seen;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      std::call_once(flag, [&] {
        std::this_thread::sleep_for(10ms);  // the others arrive meanwhile
        ++calls;
      });
      seen.push_back(calls);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, std::vector<int>(4, 1));
}

TEST(CallOnce, AThrowingCallableLeavesTheFlagForTheNextCaller) {
  std::once_flag flag;
  int attempts = 0;
  std::thread([&] {
    try {
      std::call_once(flag, [&] {
        ++attempts;
        throw std::runtime_error("first");
      });
    } catch (const std::runtime_error&) {
    }
  }).join();
  std::call_once(flag, [&] { ++attempts; });
  std::call_once(flag, [&] { ++attempts; });
  EXPECT_EQ(attempts, 2);
}

TEST(Async, LaunchAsyncRunsOnANewLoomkitThread) {
  const auto before = stats_now();
  auto value = std::async(std::launch::async, [] {
    std::this_thread::sleep_for(5ms);
    return kernel_threads();
  });
  auto failure = std::async(std::launch::async, []() -> int { throw std::logic_error("bad"); });
  EXPECT_EQ(value.get(), 1);
  EXPECT_THROW(failure.get(), std::logic_error);
  EXPECT_EQ(stats_now().threads_created - before.threads_created, 2u);
}

// --- Run as child processes: futex waits, and a crash ------------------------

// std::notify_all_at_thread_exit: the waiter is woken only once the thread
// has ended, and then finds what it waited for. If the thread's end did not
// run what was registered for it, nobody would ever wake the waiter.
bool notify_at_thread_exit_probe() {
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  std::atomic<bool> thread_body_done{false};
  std::thread t([&] {
    std::unique_lock<std::mutex> lock(m);
    ready = true;
    std::notify_all_at_thread_exit(cv, std::move(lock));
    std::this_thread::yield();  // the waiter may run: it must keep waiting
    thread_body_done = true;
  });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return ready; });
    if (!thread_body_done) return false;  // woken before the thread ended
  }
  t.join();
  return true;
}

// Each probe returns whether the wait ended as it must (process_probes.h).
bool semaphore_probe() {
  std::counting_semaphore<4> s(0);
  std::thread poster([&] {
    std::this_thread::sleep_for(20ms);  // the acquirer is asleep by now
    s.release(2);
  });
  s.acquire();
  const bool second = s.try_acquire();
  poster.join();
  return second && !s.try_acquire();
}

bool latch_probe() {
  std::latch done(3);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&done, i] {
      std::this_thread::sleep_for(std::chrono::milliseconds(10 * (i + 1)));
      done.count_down();
    });
  done.wait();
  for (auto& t : threads) t.join();
  return done.try_wait();
}

bool barrier_probe() {
  int completions = 0;
  std::barrier sync(3, [&]() noexcept { ++completions; });
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&sync, i] {
      for (int round = 0; round < 2; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * (i + 1)));
        sync.arrive_and_wait();
      }
    });
  for (auto& t : threads) t.join();
  return completions == 2;
}

bool atomic_wait_probe() {
  std::atomic<int> flag{0};
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    flag = 1;
    flag.notify_one();
  });
  flag.wait(0);
  setter.join();
  return flag == 1;
}

bool promise_probe() {
  std::promise<int> p;
  auto f = p.get_future();
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    p.set_value(7);
  });
  const int v = f.get();
  setter.join();
  return v == 7;
}

// The same waits when the waker only yields (no deadline pending, so no
// timer tick can interrupt the kernel wait).
bool semaphore_yielding_probe() {
  std::binary_semaphore s(0);
  std::thread poster([&] {
    for (int i = 0; i < 50; ++i) std::this_thread::yield();
    s.release();
  });
  s.acquire();
  poster.join();
  return true;
}

// Each runs in a child process with a time limit, so that a wait that
// stalled the whole process (a futex wait in the kernel, on the process's
// one kernel thread) shows as a time-out instead of hanging the test run.
constexpr probes::Probe cases[] = {
    {"start_after_ended_threads", start_after_ended_probe, nullptr},
    {"counting_semaphore", semaphore_probe, nullptr},
    {"binary_semaphore_yielding_poster", semaphore_yielding_probe, nullptr},
    {"latch", latch_probe, nullptr},
    {"barrier", barrier_probe, nullptr},
    {"atomic_wait", atomic_wait_probe, nullptr},
    {"promise_future", promise_probe, nullptr},
    {"notify_all_at_thread_exit", notify_at_thread_exit_probe, nullptr},
};

void PrintTo(const CvCase& c, std::ostream* os) { *os << c.name; }

class InChild : public ::testing::TestWithParam<probes::Probe> {};

TEST_P(InChild, EndsWell) {
  loomkit::support::ChildSpec spec;
  spec.argv = {probes::self_path(), "--probe", GetParam().name};
  spec.time_limit = 3s;
  const auto r = loomkit::support::run_child(spec);
  ASSERT_FALSE(r.start_failed) << r.err;
  EXPECT_FALSE(r.timed_out) << GetParam().name << " stalled the process for "
                            << spec.time_limit.count() << " ms";
  EXPECT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.err;
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "ok\n");
}

INSTANTIATE_TEST_SUITE_P(Probe, InChild, ::testing::ValuesIn(cases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace

int main(int argc, char** argv) { return probes::probe_main(argc, argv, cases); }
