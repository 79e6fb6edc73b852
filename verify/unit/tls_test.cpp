// Thread-local storage and the per-thread state of the C and C++ runtimes on
// loomkit. Whichever way TLS is kept, each thread has its own exceptions in
// flight, errno and std::call_once hand-over; with a block per thread
// (LOOMKIT_TLS=own) also its own thread_local and __thread variables (in the
// program and in a library dlopen'd later), locale and dlerror state, and
// threads share malloc's cache instead of losing one each. With
// LOOMKIT_TLS=shared every thread sees the one block. Streams locked with
// flockfile keep other flockfile callers out and never make a thread wait
// in the kernel; those cases run as child processes of this binary
// (`--probe NAME`) under a time limit, since a wait in the kernel would stop
// every thread. This binary runs once per mode, with a short quantum so that
// preemption lands inside catch blocks and destructors.
#include "loomkit.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <langinfo.h>
#include <unistd.h>
#include <locale.h>
#include <malloc.h>
#include <sched.h>
#include <sys/rseq.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "child_process.h"
#include "base/stats.h"
#include "tls_c_counters.h"

namespace {

// Which mode this run is in (CMake runs the binary in each).
bool own_blocks() {
  const char* mode = std::getenv("LOOMKIT_TLS");
  return !(mode && std::strcmp(mode, "shared") == 0);
}

loomkit_stats stats_now() {
  loomkit_stats s;
  loomkit_get_stats(&s);
  return s;
}

// Starts `n` threads on `routine` with argument index i, joins them all.
void run_threads(int n, void* (*routine)(void*)) {
  std::vector<pthread_t> t(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    ASSERT_EQ(pthread_create(&t[static_cast<size_t>(i)], nullptr, routine,
                             reinterpret_cast<void*>(intptr_t{i})), 0);
  for (pthread_t h : t) ASSERT_EQ(pthread_join(h, nullptr), 0);
}

int index_of(void* arg) { return static_cast<int>(reinterpret_cast<intptr_t>(arg)); }

double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// ---------------------------------------------------------------------------
// Exceptions: every thread throws, catches, pauses inside the catch block or
// inside a destructor run by unwinding, and must then find its own exception.

struct Tagged {
  int thread;
  int round;
};

constexpr int probe_threads = 4;

enum class Pause { yield, preempted };

// Progress of all probe threads, for waiting until another one has run.
std::atomic<unsigned> progress{0};
std::atomic<int> running{0};

// Gives the processor away: by yielding, or by spinning until a tick has
// preempted this thread and another one has made progress (never longer
// than a few seconds: a missing preemption fails the test, not the run).
void pause(Pause how) {
  progress.fetch_add(1, std::memory_order_relaxed);
  if (how == Pause::yield) {
    pthread_yield();
    return;
  }
  const unsigned seen = progress.load(std::memory_order_relaxed);
  const double give_up = now_s() + 5;
  while (progress.load(std::memory_order_relaxed) == seen && running.load() > 1 && now_s() < give_up) {
  }
}

struct ProbeArgs {
  int id;
  Pause pause;
  int rounds;
  int wrong = 0;  // rethrows, current_exception or uncaught counts not our own
  int checks = 0;
};

// Reads the tag of the exception currently being handled, as
// std::current_exception sees it.
int current_tag() {
  try {
    std::rethrow_exception(std::current_exception());
  } catch (const Tagged& t) {
    return t.thread;
  } catch (...) {
    return -1;
  }
}

// A destructor run while an exception propagates through its frame.
struct PausesWhileUnwinding {
  ProbeArgs* args;
  ~PausesWhileUnwinding() {
    const int before = std::uncaught_exceptions();
    pause(args->pause);
    const int after = std::uncaught_exceptions();
    args->checks += 2;
    args->wrong += (before != 1) + (after != 1);
  }
};

void* exception_probe(void* p) {
  auto* a = static_cast<ProbeArgs*>(p);
  for (int r = 0; r < a->rounds; ++r) {
    try {
      try {
        PausesWhileUnwinding guard{a};
        throw Tagged{a->id, r};
      } catch (const Tagged& mine) {
        pause(a->pause);
        a->checks += 3;
        a->wrong += (mine.thread != a->id) + (current_tag() != a->id);
        a->wrong += std::uncaught_exceptions() != 0;
        throw;  // the exception being handled: ours
      }
    } catch (const Tagged& again) {
      a->checks += 1;
      a->wrong += again.thread != a->id || again.round != r;
    }
    a->checks += 1;
    a->wrong += std::current_exception() != nullptr;  // nothing handled any more
  }
  running.fetch_sub(1);
  return nullptr;
}

void run_exception_probe(Pause how, int rounds) {
  ProbeArgs args[probe_threads];
  pthread_t t[probe_threads];
  running = probe_threads;
  for (int i = 0; i < probe_threads; ++i) {
    args[i].id = i;
    args[i].pause = how;
    args[i].rounds = rounds;
    ASSERT_EQ(pthread_create(&t[i], nullptr, exception_probe, &args[i]), 0);
  }
  for (pthread_t h : t) ASSERT_EQ(pthread_join(h, nullptr), 0);
  for (const ProbeArgs& a : args) {
    EXPECT_EQ(a.checks, rounds * 7) << "thread " << a.id;
    EXPECT_EQ(a.wrong, 0) << "thread " << a.id << " saw another thread's exception state";
  }
}

TEST(Exceptions, EachThreadRethrowsItsOwnAcrossYields) {
  run_exception_probe(Pause::yield, 1000);
}

TEST(Exceptions, EachThreadRethrowsItsOwnAcrossPreemptions) {
  const loomkit_stats before = stats_now();
  run_exception_probe(Pause::preempted, 20);
  const loomkit_stats after = stats_now();
  // Two pauses per round in each thread, every one ended by a tick.
  EXPECT_GE(after.preemptions - before.preemptions, 20u * probe_threads);
}

// std::call_once hands its callable to pthread_once through thread-local
// storage. A second caller waits while the first runs; the first throws, so
// the second must then run its own callable.
std::once_flag once;
std::atomic<int> once_step{0};
bool first_threw = false, second_ran = false;

void* call_once_then_throw(void*) {
  try {
    std::call_once(once, [] {
      once_step = 1;
      while (once_step != 2) pthread_yield();  // until the second caller waits
      throw 7;
    });
  } catch (int) {
    first_threw = true;
  }
  return nullptr;
}

void* call_once_second(void*) {
  once_step = 2;  // the first is inside its callable; this call waits for it
  std::call_once(once, [] { second_ran = true; });
  return nullptr;
}

TEST(CallOnce, ASecondCallerRunsItsOwnCallableWhenTheFirstThrows) {
  pthread_t a, b;
  ASSERT_EQ(pthread_create(&a, nullptr, call_once_then_throw, nullptr), 0);
  pthread_yield();
  ASSERT_EQ(once_step.load(), 1);
  ASSERT_EQ(pthread_create(&b, nullptr, call_once_second, nullptr), 0);
  ASSERT_EQ(pthread_join(a, nullptr), 0);
  ASSERT_EQ(pthread_join(b, nullptr), 0);
  EXPECT_TRUE(first_threw);
  EXPECT_TRUE(second_ran);
}

// ---------------------------------------------------------------------------
// errno.

void* errno_keeper(void* arg) {
  const int mine = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  errno = mine;
  const double until = now_s() + 0.05;  // long enough to be preempted many times
  int switches_seen = 0;
  while (now_s() < until) {
    if (errno != mine) return reinterpret_cast<void*>(1);
    if ((++switches_seen & 63) == 0) pthread_yield();
  }
  return errno == mine ? nullptr : reinterpret_cast<void*>(1);
}

TEST(Errno, EachThreadKeepsItsOwnAcrossYieldsAndPreemptions) {
  pthread_t t[4];
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(pthread_create(&t[i], nullptr, errno_keeper, reinterpret_cast<void*>(intptr_t{200 + i})), 0);
  errno = 5;
  for (pthread_t h : t) {
    void* r = nullptr;
    ASSERT_EQ(pthread_join(h, &r), 0);
    EXPECT_EQ(r, nullptr);
  }
  EXPECT_EQ(errno, 5);
}

// ---------------------------------------------------------------------------
// Thread-local variables.

constexpr int counter_threads = 4;
constexpr int counter_rounds = 50;

struct Tracked {
  int value;
  Tracked() : value(1000) { constructed.fetch_add(1); }
  static std::atomic<int> constructed;
};
std::atomic<int> Tracked::constructed{0};
thread_local Tracked tracked;

int cxx_seen[counter_threads];

void* bump_cxx_counter(void* arg) {
  const int i = index_of(arg);
  for (int r = 0; r < counter_rounds; ++r) {
    tracked.value += i + 1;
    pthread_yield();
  }
  cxx_seen[i] = tracked.value;
  return nullptr;
}

TEST(ThreadLocal, CxxVariablesWithConstructorsArePerThread) {
  const int before = Tracked::constructed;
  run_threads(counter_threads, bump_cxx_counter);
  if (!own_blocks()) {
    // One block: one variable, made once, bumped by everyone.
    EXPECT_LE(Tracked::constructed - before, 1);
    return;
  }
  EXPECT_EQ(Tracked::constructed - before, counter_threads) << "one construction per thread";
  for (int i = 0; i < counter_threads; ++i)
    EXPECT_EQ(cxx_seen[i], 1000 + counter_rounds * (i + 1)) << "thread " << i;
}

// thread_local destructors run in their thread as it ends, after the start
// routine, the last constructed first, and before the thread's keys'
// destructors (the C library's order), and see the thread's own values.
struct EndRecord {
  pthread_t thread;
  int value;
  char order[4];  // a thread_local's letter as its destructor runs, 'k' for the key's
  void note(char what) {
    const size_t n = std::strlen(order);
    if (n + 1 < sizeof order) order[n] = what;
  }
};
EndRecord end_records[counter_threads];
pthread_key_t end_key;

struct NotesItsEnd {
  char letter;
  int index = -1;
  int value = 0;
  explicit NotesItsEnd(char l) : letter(l) {}
  ~NotesItsEnd() {
    if (index < 0) return;
    EndRecord& r = end_records[index];
    r.thread = pthread_self();
    if (value) r.value = value;
    r.note(letter);
  }
};
thread_local NotesItsEnd made_first{'a'};
thread_local NotesItsEnd made_second{'b'};

void note_key_destructor(void* arg) { end_records[index_of(arg) - 1].note('k'); }

pthread_t end_threads[counter_threads];

void* use_thread_local_with_destructor(void* arg) {
  const int i = index_of(arg);
  pthread_setspecific(end_key, reinterpret_cast<void*>(intptr_t{i + 1}));
  made_first.index = i;
  pthread_yield();
  made_second.index = i;
  for (int r = 0; r < 10; ++r) {
    made_first.value += i + 1;
    pthread_yield();
  }
  return nullptr;
}

TEST(ThreadLocal, DestructorsRunInTheirThreadWhenItEndsBeforeItsKeys) {
  std::memset(end_records, 0, sizeof end_records);
  ASSERT_EQ(pthread_key_create(&end_key, note_key_destructor), 0);
  for (int i = 0; i < counter_threads; ++i)
    ASSERT_EQ(pthread_create(&end_threads[i], nullptr, use_thread_local_with_destructor,
                             reinterpret_cast<void*>(intptr_t{i})), 0);
  for (pthread_t h : end_threads) ASSERT_EQ(pthread_join(h, nullptr), 0);
  ASSERT_EQ(pthread_key_delete(end_key), 0);
  for (int i = 0; i < counter_threads; ++i) {
    const EndRecord& r = end_records[i];
    if (!own_blocks()) {
      // One shared variable: its destructor runs once, at exit.
      EXPECT_STREQ(r.order, "k") << "thread " << i;
      continue;
    }
    EXPECT_STREQ(r.order, "bak") << "thread " << i;
    EXPECT_TRUE(pthread_equal(r.thread, end_threads[i])) << "thread " << i;
    EXPECT_EQ(r.value, 10 * (i + 1)) << "thread " << i;
  }
}

int gnu_seen[counter_threads];
long c11_seen[counter_threads];

void* bump_c_counters(void* arg) {
  const int i = index_of(arg);
  for (int r = 0; r < counter_rounds; ++r) {
    c_tls_add(i + 1);
    pthread_yield();
  }
  gnu_seen[i] = c_tls_gnu();
  c11_seen[i] = c_tls_c11();
  return nullptr;
}

TEST(ThreadLocal, CVariablesArePerThreadAndStartFromTheirInitialValues) {
  if (!own_blocks()) GTEST_SKIP() << "one block for all threads";
  run_threads(counter_threads, bump_c_counters);
  for (int i = 0; i < counter_threads; ++i) {
    EXPECT_EQ(gnu_seen[i], 10 + counter_rounds * (i + 1)) << "__thread, thread " << i;
    EXPECT_EQ(c11_seen[i], counter_rounds * (i + 1)) << "_Thread_local, thread " << i;
  }
}

// A library loaded while threads are already running, and used by them and
// by threads made afterwards.
using BumpFn = int (*)();
BumpFn plugin_bump = nullptr;
std::atomic<int> plugin_phase{0};
int plugin_seen[counter_threads];

void* bump_plugin_counter(void* arg) {
  const int i = index_of(arg);
  while (plugin_phase == 0) pthread_yield();  // running before the library is loaded
  int last = 0;
  for (int r = 0; r <= i; ++r) {
    last = plugin_bump();
    pthread_yield();
  }
  plugin_seen[i] = last;
  return nullptr;
}

TEST(ThreadLocal, ALibraryLoadedLaterHasItsVariablesPerThread) {
  if (!own_blocks()) GTEST_SKIP() << "one block for all threads";
  pthread_t early[2];
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(pthread_create(&early[i], nullptr, bump_plugin_counter, reinterpret_cast<void*>(intptr_t{i})), 0);
  pthread_yield();  // both run, and wait
  void* lib = dlopen(TLS_PLUGIN, RTLD_NOW);
  ASSERT_NE(lib, nullptr) << dlerror();
  plugin_bump = reinterpret_cast<BumpFn>(dlsym(lib, "plugin_bump"));
  ASSERT_NE(plugin_bump, nullptr);
  plugin_phase = 1;
  pthread_t late[2];
  for (int i = 2; i < 4; ++i)
    ASSERT_EQ(pthread_create(&late[i - 2], nullptr, bump_plugin_counter, reinterpret_cast<void*>(intptr_t{i})), 0);
  for (pthread_t h : early) ASSERT_EQ(pthread_join(h, nullptr), 0);
  for (pthread_t h : late) ASSERT_EQ(pthread_join(h, nullptr), 0);
  for (int i = 0; i < counter_threads; ++i) EXPECT_EQ(plugin_seen[i], 100 + i + 1) << "thread " << i;
  auto destroyed = reinterpret_cast<int (*)()>(dlsym(lib, "plugin_destroyed"));
  ASSERT_NE(destroyed, nullptr);
  EXPECT_EQ(destroyed(), counter_threads) << "each thread's copy, when the thread ended";
  // One after another, threads now get the blocks those threads left: each
  // starts from a fresh copy of the library's variable.
  // And each thread's copy is freed with it, not left behind in the block.
  constexpr int rounds = 50;
  std::size_t in_use_before = mallinfo2().uordblks;
  for (int round = 0; round < rounds; ++round) {
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, bump_plugin_counter, nullptr), 0);
    ASSERT_EQ(pthread_join(t, nullptr), 0);
    EXPECT_EQ(plugin_seen[0], 101) << "round " << round << " saw an ended thread's copy";
  }
  std::size_t grown = mallinfo2().uordblks - in_use_before;
#if !defined(__SANITIZE_ADDRESS__)  // ASan's allocator keeps no such count
  EXPECT_LT(grown, rounds * sizeof(int)) << "the library's block of each ended thread stayed allocated";
#else
  (void)grown;
#endif
  EXPECT_EQ(destroyed(), counter_threads + rounds);
  EXPECT_EQ(plugin_bump(), 101) << "the initial thread's own counter";
}

// ---------------------------------------------------------------------------
// The C library's per-thread state beyond errno.

std::atomic<int> locale_step{0};
bool utf8_seen_by_switcher = false;
int upper_in_new_thread = 0;

void* switch_locale(void*) {
  upper_in_new_thread = std::toupper('q');  // the ctype tables of a new thread
  locale_t utf8 = newlocale(LC_ALL_MASK, "C.UTF-8", nullptr);
  if (!utf8) return reinterpret_cast<void*>(1);
  locale_t old = uselocale(utf8);
  locale_step = 1;
  while (locale_step != 2) pthread_yield();
  utf8_seen_by_switcher = MB_CUR_MAX == 6 && std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  uselocale(old);
  freelocale(utf8);
  return nullptr;
}

TEST(LibcState, UselocaleChangesOnlyTheCallingThreadsLocale) {
  if (!own_blocks()) GTEST_SKIP() << "one block for all threads";
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, switch_locale, nullptr), 0);
  while (locale_step != 1) pthread_yield();
  // The other thread now uses C.UTF-8; this one still the global "C".
  EXPECT_EQ(MB_CUR_MAX, 1u);
  EXPECT_STREQ(nl_langinfo(CODESET), "ANSI_X3.4-1968");
  locale_step = 2;
  void* r = nullptr;
  ASSERT_EQ(pthread_join(t, &r), 0);
  EXPECT_EQ(r, nullptr) << "newlocale(C.UTF-8) failed";
  EXPECT_TRUE(utf8_seen_by_switcher);
  EXPECT_EQ(upper_in_new_thread, 'Q');
}

std::atomic<int> dlerror_step{0};
std::string message_after_yield;

void* fail_dlopen_then_yield(void*) {
  dlopen("/nonexistent/loomkit-no-such-library.so", RTLD_NOW);
  dlerror_step = 1;
  while (dlerror_step != 2) pthread_yield();
  const char* e = dlerror();
  message_after_yield = e ? e : "";
  return nullptr;
}

TEST(LibcState, DlerrorReportsTheCallingThreadsOwnError) {
  if (!own_blocks()) GTEST_SKIP() << "one block for all threads";
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, fail_dlopen_then_yield, nullptr), 0);
  while (dlerror_step != 1) pthread_yield();
  EXPECT_EQ(dlerror(), nullptr) << "the failure was another thread's";
  dlerror_step = 2;
  ASSERT_EQ(pthread_join(t, nullptr), 0);
  EXPECT_NE(message_after_yield.find("loomkit-no-such-library"), std::string::npos)
      << message_after_yield;
}

// sched_getcpu reads the rseq area in the thread's block, which the kernel
// keeps up to date only for the kernel thread's own: every other thread must
// still learn the processor it runs on.
int cpu_seen_in_thread = -1;
void* note_cpu(void*) {
  cpu_seen_in_thread = sched_getcpu();
  return nullptr;
}

TEST(LibcState, SchedGetcpuNamesTheProcessorInEveryThread) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  int cpu = CPU_SETSIZE - 1;
  while (cpu > 0 && !CPU_ISSET(cpu, &saved)) --cpu;
  if (cpu == 0) GTEST_SKIP() << "only processor 0 is available";
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, note_cpu, nullptr), 0);
  ASSERT_EQ(pthread_join(t, nullptr), 0);
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(cpu_seen_in_thread, cpu);
}

// The C library mangles the handlers atexit records with a guard kept in
// the thread's block; the process may end from any thread.
void say_handler_ran() { std::fputs("the handler a thread registered ran\n", stderr); }
void* register_exit_handler(void*) {
  std::atexit(say_handler_ran);
  return nullptr;
}

void exit_after_another_thread_registered_a_handler() {
  pthread_t t;
  pthread_create(&t, nullptr, register_exit_handler, nullptr);
  pthread_join(t, nullptr);
  std::exit(0);
}

TEST(LibcStateDeathTest, AnExitHandlerRegisteredInOneThreadRunsWhenAnotherEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_after_another_thread_registered_a_handler(), testing::ExitedWithCode(0),
              "the handler a thread registered ran");
}

// ---------------------------------------------------------------------------
// What blocks cost.

std::atomic<int> ran{0};
void* note_run(void*) {
  ran.fetch_add(1);
  return nullptr;
}

TEST(Blocks, AThreadGetsABlockWhenItFirstRunsAndAnEndedOnesBlockIsReused) {
  if (!own_blocks()) GTEST_SKIP() << "one block for all threads";
  const auto before = stats_now();
  ran = 0;
  constexpr int n = 50;
  pthread_t t[n];
  for (pthread_t& h : t) ASSERT_EQ(pthread_create(&h, nullptr, note_run, nullptr), 0);
  EXPECT_LE(stats_now().tls_blocks_mapped - before.tls_blocks_mapped, std::uint64_t(ran.load()))
      << "threads that have not run cost no block";
  for (pthread_t h : t) ASSERT_EQ(pthread_join(h, nullptr), 0);
  const auto after_first = stats_now();
  for (int i = 0; i < 500; ++i) {
    pthread_t h;
    ASSERT_EQ(pthread_create(&h, nullptr, note_run, nullptr), 0);
    ASSERT_EQ(pthread_join(h, nullptr), 0);
  }
  EXPECT_EQ(stats_now().tls_blocks_mapped, after_first.tls_blocks_mapped)
      << "each ended thread's block went to the next";
}

// The C library's thread descriptor sits at the thread pointer; its size is
// what the C library tells debuggers.
std::size_t descriptor_size() {
  auto size = static_cast<const std::uint32_t*>(dlvsym(RTLD_DEFAULT, "_thread_db_sizeof_pthread", "GLIBC_PRIVATE"));
  return size ? size[0] : 0;
}

char* thread_pointer() {
  char* tp;
  asm("mov %%fs:0, %0" : "=r"(tp));
  return tp;
}

struct DescriptorSeen {
  char* tp = nullptr;
  std::vector<unsigned char> bytes;
};

// Keeps what its thread's descriptor held when it started, then leaves
// words in it that a later thread on the same block must not find: the
// slots the x86-64 ABI gives runtimes (transactional memory, the split-stack
// limit), a word near the end, and the rseq area's critical-section pointer
// (read by the kernel only where the area is registered, which it is not).
void* see_and_dirty_descriptor(void* arg) {
  auto seen = static_cast<DescriptorSeen*>(arg);
  char* tp = thread_pointer();
  seen->tp = tp;
  seen->bytes.assign(tp, tp + descriptor_size());
  const std::uintptr_t dirt = 0x5a5a5a5a5a5a5a5a;
  std::vector<std::size_t> offsets{0x50, 0x58, 0x60, 0x68, 0x70, 0x78};
  std::size_t rseq = static_cast<std::size_t>(__rseq_offset);
  if (__rseq_size) {
    offsets.push_back(rseq - 8);
    offsets.push_back(rseq + 8);
  } else {
    offsets.push_back(descriptor_size() - 8);
  }
  for (std::size_t off : offsets) std::memcpy(tp + off, &dirt, sizeof dirt);
  return nullptr;
}

TEST(Blocks, AThreadOnAnEndedThreadsBlockFindsItsDescriptorAsTheFirstDid) {
  if (!own_blocks()) GTEST_SKIP() << "one block for all threads";
  ASSERT_GT(descriptor_size(), 0x80u);
  DescriptorSeen first, second;
  for (DescriptorSeen* seen : {&first, &second}) {
    pthread_t h;
    ASSERT_EQ(pthread_create(&h, nullptr, see_and_dirty_descriptor, seen), 0);
    ASSERT_EQ(pthread_join(h, nullptr), 0);
  }
  ASSERT_EQ(second.tp, first.tp) << "the second thread took the first one's block";
  ASSERT_EQ(second.bytes.size(), first.bytes.size());
  for (std::size_t i = 0; i < first.bytes.size(); ++i)
    ASSERT_EQ(second.bytes[i], first.bytes[i]) << "descriptor byte " << i << " was left over";
}

void* use_malloc(void*) {
  // Chunks of several sizes, small ones (a cache of the thread's own would
  // keep them, and itself, after the thread ends) and large ones (which come
  // from an arena: one of the thread's own would stay with it).
  void* p[10];
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < 10; ++i) p[i] = std::malloc(i < 8 ? 16 + 48 * i : 4096 * i);
    for (void* q : p) std::free(q);
  }
  return nullptr;
}

TEST(Blocks, ThreadsThatUseMallocLeaveNoMemoryBehindWhenTheyEnd) {
  run_threads(4, use_malloc);  // warm up
  const struct mallinfo2 before = mallinfo2();
  for (int i = 0; i < 100; ++i) run_threads(5, use_malloc);
  const struct mallinfo2 after = mallinfo2();
  auto growth = [](size_t b, size_t a) { return a > b ? a - b : 0; };
  // 500 threads: a cache lost per thread would be about 300 KiB in use, an
  // arena per thread at least 132 KiB of heap each.
  EXPECT_LT(growth(before.uordblks, after.uordblks), size_t{16 * 1024}) << "bytes in use";
  EXPECT_LT(growth(before.arena, after.arena), size_t{64 * 1024}) << "heap bytes";
}

// ---------------------------------------------------------------------------
// Streams. Each probe prints what it saw on standard output and exits 0.

std::atomic<int> stream_step{0};
int trylock_while_held = -1;

void wait_for_step(int n) {
  while (stream_step < n) pthread_yield();
}

void* hold_stdout_across_yields(void*) {
  flockfile(stdout);
  std::fputs("held: first half, ", stdout);
  stream_step = 1;
  wait_for_step(2);
  for (int i = 0; i < 20; ++i) pthread_yield();  // the others have had their turn
  std::fputs("second half\n", stdout);
  funlockfile(stdout);
  return nullptr;
}

void* lock_stdout_too(void*) {
  wait_for_step(1);
  trylock_while_held = ftrylockfile(stdout);
  stream_step = 2;
  flockfile(stdout);  // waits for the holder
  std::fputs("locked after the holder\n", stdout);
  funlockfile(stdout);
  return nullptr;
}

void* print_to_stdout(void*) {
  wait_for_step(2);
  std::printf("plain printf\n");  // waits for the holder, and the waiter before it
  return nullptr;
}

// One thread holds stdout across yields; a second tries it, then waits for
// it; a third prints to it meanwhile, without locking: as every stdio call,
// its printf waits for the stream.
bool stdout_held_probe() {
  pthread_t t[3];
  pthread_create(&t[0], nullptr, hold_stdout_across_yields, nullptr);
  pthread_create(&t[1], nullptr, lock_stdout_too, nullptr);
  pthread_create(&t[2], nullptr, print_to_stdout, nullptr);
  for (pthread_t h : t) pthread_join(h, nullptr);
  std::printf("trylock while held: %s\n", trylock_while_held != 0 ? "refused" : "granted");
  return true;
}

// A stream whose own write function gives the processor away: the C
// library holds the stream's lock while it runs.
std::string cookie_output;
ssize_t yielding_write(void*, const char* buf, size_t size) {
  pthread_yield();
  cookie_output.append(buf, size);
  return static_cast<ssize_t>(size);
}

FILE* cookie_stream = nullptr;

void* write_through_cookie(void*) {
  for (int i = 0; i < 50; ++i) {
    std::fputs("x", cookie_stream);
    std::fflush(cookie_stream);  // calls yielding_write
  }
  return nullptr;
}

void* write_and_flush_all(void*) {
  for (int i = 0; i < 50; ++i) {
    std::fputs("y", cookie_stream);
    std::fflush(nullptr);
    pthread_yield();
  }
  return nullptr;
}

bool cookie_probe() {
  cookie_io_functions_t io{};
  io.write = yielding_write;
  cookie_stream = fopencookie(nullptr, "w", io);
  if (!cookie_stream) return false;
  pthread_t a, b;
  pthread_create(&a, nullptr, write_through_cookie, nullptr);
  pthread_create(&b, nullptr, write_and_flush_all, nullptr);
  pthread_join(a, nullptr);
  pthread_join(b, nullptr);
  std::fclose(cookie_stream);
  std::printf("threads ended\n");
  return true;
}

// Many streams held at once, released in an order unlike the locking one:
// each stays held until its own funlockfile, then is free.
std::vector<FILE*> many_streams;
std::vector<int> tries;

void* try_every_stream(void*) {
  tries.clear();
  for (FILE* f : many_streams) {
    const int r = ftrylockfile(f);
    tries.push_back(r);
    if (r == 0) funlockfile(f);
  }
  return nullptr;
}

std::vector<int> tries_from_another_thread() {
  pthread_t t;
  pthread_create(&t, nullptr, try_every_stream, nullptr);
  pthread_join(t, nullptr);
  return tries;
}

TEST(Streams, ManyHeldAtOnceAreEachKeptUntilTheirOwnRelease) {
  constexpr size_t n = 300;
  for (size_t i = 0; i < n; ++i) {
    FILE* f = std::fopen("/dev/null", "w");
    ASSERT_NE(f, nullptr);
    many_streams.push_back(f);
    flockfile(f);
    if (i % 3 == 0) flockfile(f);  // held twice: released by two unlocks
  }
  std::vector<int> r = tries_from_another_thread();
  EXPECT_EQ(std::count(r.begin(), r.end(), 0), 0) << "every stream is held";
  // Release every other stream (those held twice only once).
  for (size_t i = 0; i < n; i += 2) funlockfile(many_streams[i]);
  r = tries_from_another_thread();
  for (size_t i = 0; i < n; ++i) {
    const bool still_held = i % 2 == 1 || i % 3 == 0;
    EXPECT_EQ(r[i] != 0, still_held) << "stream " << i;
  }
  for (size_t i = 0; i < n; ++i) {
    const int held_times = (i % 3 == 0 ? 2 : 1) - (i % 2 == 0 ? 1 : 0);
    for (int k = 0; k < held_times; ++k) funlockfile(many_streams[i]);
  }
  r = tries_from_another_thread();
  EXPECT_EQ(std::count(r.begin(), r.end(), 0), static_cast<long>(n)) << "every stream is free";
  for (FILE* f : many_streams) std::fclose(f);
  many_streams.clear();
}

using Probe = bool (*)();
struct ProbeCase {
  const char* name;
  Probe run;
  const char* out;  // what it prints, exactly
};

const ProbeCase probes[] = {
    // The holder's two halves stay together; the flockfile caller and then
    // the plain printf come after them, in the order they came to wait.
    {"stdout_held_across_yields", stdout_held_probe,
     "held: first half, second half\nlocked after the holder\nplain printf\n"
     "trylock while held: refused\n"},
    // Neither writer waits in the kernel for the other (their bytes may mix).
    {"cookie_stream_writer_yields", cookie_probe, "threads ended\n"},
};

void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

std::string self_path;

class StreamInChild : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(StreamInChild, NothingWaitsInTheKernel) {
  loomkit::support::ChildSpec spec;
  spec.argv = {self_path, "--probe", GetParam().name};
  spec.time_limit = std::chrono::seconds(5);
  const auto r = loomkit::support::run_child(spec);
  ASSERT_FALSE(r.start_failed) << r.err;
  EXPECT_FALSE(r.timed_out) << GetParam().name << " stalled the process";
  EXPECT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.err;
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(Probe, StreamInChild, ::testing::ValuesIn(probes),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--probe") == 0) {
    for (const auto& p : probes)
      if (std::strcmp(p.name, argv[2]) == 0) return p.run() ? 0 : 1;
    return 2;
  }
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  self_path = n > 0 ? std::string(buf, static_cast<size_t>(n)) : argv[0];
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
