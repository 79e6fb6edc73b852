// Attribute objects: every init writes the whole default state, whatever
// the memory held before; thread attributes' signal mask and affinity; the
// default attributes of new threads; processor affinity of running threads.
#include "loomkit.h"

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// Each attribute kind's getters, read after init on memory full of `fill`.
template <typename Attr>
Attr made_over(unsigned char fill, int (*init)(Attr*)) {
  Attr a;
  // Whatever init leaves unwritten keeps the fill byte, so a skipped field that a getter reads
  // shows up as a state that differs between fills.
  std::memset(&a, fill, sizeof a);
  init(&a);
  return a;
}

// Flattens what the getters report into one vector, so two states compare with ==. The test below
// also picks entries by position: 0 is the detach state, 5 the guard size, 7 the stack address, 8
// the result of the mask getter and 9 the number of processors. Reordering the vector means
// changing those indexes too.
std::vector<long> thread_attr_state(unsigned char fill) {
  pthread_attr_t a = made_over(fill, pthread_attr_init);
  int detach = -1, policy = -1, inherit = -1, scope = -1;
  size_t stack = 0, guard = 0;
  sched_param param{-1};
  // Starts as its own address, which is not null, so a getter that wrote nothing could not pass
  // for "no stack address".
  void* addr = &addr;
  size_t stack_size = 0;
  sigset_t mask;
  cpu_set_t cpus;
  pthread_attr_getdetachstate(&a, &detach);
  pthread_attr_getschedpolicy(&a, &policy);
  pthread_attr_getinheritsched(&a, &inherit);
  pthread_attr_getscope(&a, &scope);
  pthread_attr_getstacksize(&a, &stack);
  pthread_attr_getguardsize(&a, &guard);
  pthread_attr_getschedparam(&a, &param);
  pthread_attr_getstack(&a, &addr, &stack_size);
  // The return code is the state here: it tells whether a mask was set at all. The mask's contents
  // are not compared.
  int has_mask = pthread_attr_getsigmask_np(&a, &mask);
  pthread_attr_getaffinity_np(&a, sizeof cpus, &cpus);
  std::vector<long> state = {detach, policy, inherit, scope, static_cast<long>(stack),
                             static_cast<long>(guard), param.sched_priority,
                             reinterpret_cast<long>(addr), has_mask, CPU_COUNT(&cpus)};
  pthread_attr_destroy(&a);
  return state;
}

std::vector<long> mutexattr_state(unsigned char fill) {
  pthread_mutexattr_t a = made_over(fill, pthread_mutexattr_init);
  int type = -1, shared = -1;
  pthread_mutexattr_gettype(&a, &type);
  pthread_mutexattr_getpshared(&a, &shared);
  return {type, shared};
}

std::vector<long> condattr_state(unsigned char fill) {
  pthread_condattr_t a = made_over(fill, pthread_condattr_init);
  clockid_t clock = -1;
  int shared = -1;
  pthread_condattr_getclock(&a, &clock);
  pthread_condattr_getpshared(&a, &shared);
  return {clock, shared};
}

std::vector<long> rwlockattr_state(unsigned char fill) {
  pthread_rwlockattr_t a = made_over(fill, pthread_rwlockattr_init);
  int kind = -1, shared = -1;
  pthread_rwlockattr_getkind_np(&a, &kind);
  pthread_rwlockattr_getpshared(&a, &shared);
  return {kind, shared};
}

std::vector<long> barrierattr_state(unsigned char fill) {
  pthread_barrierattr_t a = made_over(fill, pthread_barrierattr_init);
  int shared = -1;
  pthread_barrierattr_getpshared(&a, &shared);
  return {shared};
}

TEST(AttributeInit, WritesTheWholeDefaultStateWhateverTheMemoryHeld) {
  struct Kind {
    const char* name;
    std::vector<long> (*state)(unsigned char);
  } kinds[] = {{"thread", thread_attr_state},         {"mutex", mutexattr_state},
               {"condition", condattr_state},         {"read-write lock", rwlockattr_state},
               {"barrier", barrierattr_state}};
  for (const Kind& k : kinds) {
    // Memory of zeros is the baseline. A skipped int field would read 0 here but 0x01010101 over
    // the fill 0x01.
    const std::vector<long> clean = k.state(0);
    for (int fill : {0x5a, 0xff, 0x01})
      EXPECT_EQ(k.state(static_cast<unsigned char>(fill)), clean) << k.name << " over " << fill;
  }
  // And the defaults are the documented ones.
  EXPECT_EQ(barrierattr_state(0xff), std::vector<long>{PTHREAD_PROCESS_PRIVATE});
  EXPECT_EQ(rwlockattr_state(0xff), (std::vector<long>{PTHREAD_RWLOCK_PREFER_READER_NP, PTHREAD_PROCESS_PRIVATE}));
  EXPECT_EQ(condattr_state(0xff), (std::vector<long>{CLOCK_REALTIME, PTHREAD_PROCESS_PRIVATE}));
  // The 0xff fill is the harshest start for these checks: a field left alone would read as -1 or a
  // huge size, not as a default.
  const std::vector<long> thread = thread_attr_state(0xff);
  EXPECT_EQ(thread[0], PTHREAD_CREATE_JOINABLE);
  EXPECT_EQ(thread[5], sysconf(_SC_PAGESIZE)) << "one guard page";
  EXPECT_EQ(thread[7], 0) << "no stack address";
  EXPECT_EQ(thread[8], PTHREAD_ATTR_NO_SIGMASK_NP);
  EXPECT_EQ(thread[9], CPU_SETSIZE) << "no affinity: every processor";
}

TEST(AttributeSetters, KindsAndPsharedAreCheckedAndKept) {
  pthread_rwlockattr_t rw;
  pthread_rwlockattr_init(&rw);
  // The reader kind comes last because it is also the default: by then the object holds a writer
  // kind, so reading it back shows that the setter really stored it.
  for (int kind : {PTHREAD_RWLOCK_PREFER_WRITER_NP, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP,
                   PTHREAD_RWLOCK_PREFER_READER_NP}) {
    ASSERT_EQ(pthread_rwlockattr_setkind_np(&rw, kind), 0);
    int got = -1;
    pthread_rwlockattr_getkind_np(&rw, &got);
    EXPECT_EQ(got, kind);
  }
  EXPECT_EQ(pthread_rwlockattr_setkind_np(&rw, 3), EINVAL);
  EXPECT_EQ(pthread_rwlockattr_setkind_np(&rw, -1), EINVAL);
  pthread_barrierattr_t b;
  pthread_barrierattr_init(&b);
  EXPECT_EQ(pthread_barrierattr_setpshared(&b, PTHREAD_PROCESS_SHARED), 0);
  EXPECT_EQ(pthread_barrierattr_setpshared(&b, 7), EINVAL);
  // Reads after the refused 7, so the shared setting made before it must still be there.
  int shared = -1;
  pthread_barrierattr_getpshared(&b, &shared);
  EXPECT_EQ(shared, PTHREAD_PROCESS_SHARED) << "a refused setting leaves it as it was";
}

// Packs the calling thread's signal mask into one word, signal s at bit s - 1, so that SIGUSR1 (10
// on x86-64 Linux) becomes bit 9. Signals 1 to 64 fill the word exactly.
std::uint64_t blocked_now() {
  sigset_t mask;
  // With a null set the call changes nothing and only reports the current mask, whatever the first
  // argument says.
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  std::uint64_t bits = 0;
  for (int s = 1; s <= 64; ++s)
    if (sigismember(&mask, s) == 1) bits |= std::uint64_t{1} << (s - 1);
  return bits;
}

// The bits travel as the pointer value itself, so nothing is allocated or freed; this needs 64-bit
// pointers.
void* report_mask(void*) { return reinterpret_cast<void*>(blocked_now()); }

std::uint64_t bit(int signo) { return std::uint64_t{1} << (signo - 1); }

TEST(AttributeSigmask, ANewThreadStartsWithTheAttributesMaskInsteadOfItsCreators) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGUSR2);
  // SIGKILL separates what the object stores from what a thread gets: it is read back as given,
  // but the new thread must not have it blocked.
  sigaddset(&mask, SIGKILL);
  ASSERT_EQ(pthread_attr_setsigmask_np(&attr, &mask), 0);
  sigset_t read_back;
  ASSERT_EQ(pthread_attr_getsigmask_np(&attr, &read_back), 0);
  EXPECT_EQ(sigismember(&read_back, SIGUSR2), 1);
  EXPECT_EQ(sigismember(&read_back, SIGKILL), 1) << "kept as given, as the host keeps it";

  sigset_t creator, old;
  sigemptyset(&creator);
  sigaddset(&creator, SIGUSR1);
  // The creator blocks a signal that the attribute's mask lacks, so a thread that inherited its
  // creator's mask would be found out. The old mask is kept for restoring at the end.
  pthread_sigmask(SIG_BLOCK, &creator, &old);
  pthread_t t;
  void* r;
  ASSERT_EQ(pthread_create(&t, &attr, report_mask, nullptr), 0);
  pthread_join(t, &r);
  auto theirs = reinterpret_cast<std::uint64_t>(r);
  EXPECT_TRUE(theirs & bit(SIGUSR2));
  EXPECT_FALSE(theirs & bit(SIGUSR1)) << "not the creator's";
  EXPECT_FALSE(theirs & bit(SIGKILL)) << "nothing blocks SIGKILL";

  // A null set removes the mask from the object. This thread still blocks SIGUSR1, so the next
  // thread must show it by inheritance.
  ASSERT_EQ(pthread_attr_setsigmask_np(&attr, nullptr), 0);
  EXPECT_EQ(pthread_attr_getsigmask_np(&attr, &read_back), PTHREAD_ATTR_NO_SIGMASK_NP);
  ASSERT_EQ(pthread_create(&t, &attr, report_mask, nullptr), 0);
  pthread_join(t, &r);
  EXPECT_TRUE(reinterpret_cast<std::uint64_t>(r) & bit(SIGUSR1)) << "cleared: the creator's again";
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
}

// Returns the lowest processor in the calling thread's affinity. Processor 0 cannot be assumed,
// since a container or taskset may leave it out. With none found the result is -1.
int cpu_we_may_use() {
  cpu_set_t set;
  sched_getaffinity(0, sizeof set, &set);
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) return c;
  return -1;
}

TEST(AttributeAffinity, IsKeptCheckedWhenAThreadIsMadeAndReadBackWithinTheGivenSize) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 256 bytes describe 2048 processors, twice what glibc's 128-byte cpu_set_t holds, so the object
  // has to keep sets larger than that type.
  unsigned char big[256] = {};
  // Byte 200 starts at bit 200 * 8 = 1600.
  big[200] = 1;  // processor 1600
  ASSERT_EQ(pthread_attr_setaffinity_np(&attr, sizeof big, reinterpret_cast<cpu_set_t*>(big)), 0);
  cpu_set_t small;
  // Eight bytes reach only processors 0 to 63, and a set that does not fit is refused rather than
  // cut short.
  EXPECT_EQ(pthread_attr_getaffinity_np(&attr, 8, &small), EINVAL) << "processor 1600 does not fit";
  pthread_t t;
  // The setter took the set without complaint; whether its processors exist is settled only when a
  // thread is created.
  EXPECT_EQ(pthread_create(&t, &attr, report_mask, nullptr), EINVAL) << "no such processor";

  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu_we_may_use(), &one);
  ASSERT_EQ(pthread_attr_setaffinity_np(&attr, sizeof one, &one), 0);
  unsigned char out[256];
  // A fill other than zero makes bytes the getter failed to clear visible in the loop below.
  std::memset(out, 0x55, sizeof out);
  ASSERT_EQ(pthread_attr_getaffinity_np(&attr, sizeof out, reinterpret_cast<cpu_set_t*>(out)), 0);
  EXPECT_TRUE(CPU_EQUAL(reinterpret_cast<cpu_set_t*>(out), &one));
  // CPU_EQUAL looks at one cpu_set_t only, so the bytes from 128 to 255 need a check of their own.
  for (std::size_t i = sizeof one; i < sizeof out; ++i) ASSERT_EQ(out[i], 0) << "zero beyond the set";
  pthread_attr_destroy(&attr);
}

// Every loomkit thread runs on the one kernel thread: setting one thread's
// affinity sets the kernel thread's, and every thread reads it.
TEST(Affinity, IsTheKernelThreadsForEveryThread) {
  // Kept so the affinity can be put back near the end; the change reaches the kernel thread, and
  // later tests would otherwise run confined to one processor.
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  static pthread_mutex_t gate = PTHREAD_MUTEX_INITIALIZER;
  // Held until the affinity checks are done, so the other thread blocks on it and is still alive
  // when its handle is used.
  pthread_mutex_lock(&gate);
  pthread_t other;
  ASSERT_EQ(pthread_create(&other, nullptr, [](void*) -> void* {
    pthread_mutex_lock(&gate);
    pthread_mutex_unlock(&gate);
    return nullptr;
  }, nullptr), 0);
  // Gives the other thread a turn, in which it can run as far as the gate.
  pthread_yield();
  cpu_set_t one, got;
  CPU_ZERO(&one);
  CPU_SET(cpu_we_may_use(), &one);
  // Set through the other thread's handle but read back through this thread's own and through
  // sched_getaffinity, so all three must agree.
  ASSERT_EQ(pthread_setaffinity_np(other, sizeof one, &one), 0);
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof got, &got), 0);
  EXPECT_TRUE(CPU_EQUAL(&got, &one));
  ASSERT_EQ(sched_getaffinity(0, sizeof got, &got), 0);
  EXPECT_TRUE(CPU_EQUAL(&got, &one)) << "the kernel thread's";

  cpu_set_t none;
  CPU_ZERO(&none);
  // An empty set would leave the thread nowhere to run, so it is refused.
  EXPECT_EQ(pthread_setaffinity_np(pthread_self(), sizeof none, &none), EINVAL);
  EXPECT_EQ(pthread_getaffinity_np(pthread_self(), 4, &got), EINVAL) << "smaller than the kernel's mask";
  EXPECT_EQ(pthread_setaffinity_np(pthread_self(), sizeof before, &before), 0);
  pthread_mutex_unlock(&gate);
  pthread_join(other, nullptr);
  // Once joined, the handle names no thread, and both calls must say so.
  EXPECT_EQ(pthread_getaffinity_np(other, sizeof got, &got), ESRCH);
  EXPECT_EQ(pthread_setaffinity_np(other, sizeof got, &got), ESRCH);
}

// Returns the size of the stack the calling thread actually has, as a pointer value.
// pthread_getattr_np fills in the attribute object, so no init comes first, but it still needs a
// destroy.
void* report_stack(void*) {
  pthread_attr_t attr;
  pthread_getattr_np(pthread_self(), &attr);
  size_t size = 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return reinterpret_cast<void*>(size);
}

// The defaults live for the rest of the process: a child of its own.
int default_attributes_apply() {
  // Counts the checks that failed. The caller makes the count the child's exit status, so 0 means
  // every one held.
  int failures = 0;
  auto expect = [&](bool ok) { failures += !ok; };
  pthread_attr_t d;
  expect(pthread_getattr_default_np(&d) == 0);
  size_t size = 0;
  int detach = -1;
  pthread_attr_getstacksize(&d, &size);
  pthread_attr_getdetachstate(&d, &detach);
  expect(detach == PTHREAD_CREATE_JOINABLE);
  pthread_attr_destroy(&d);

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 1 << 20);
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGUSR2);
  pthread_attr_setsigmask_np(&attr, &mask);
  expect(pthread_setattr_default_np(&attr) == 0);
  pthread_attr_destroy(&attr);  // the defaults keep a copy

  pthread_t t;
  void* r = nullptr;
  // Null attributes stand for the process defaults, so this thread must get the 1 MiB stack (1 <<
  // 20 bytes) set above.
  pthread_create(&t, nullptr, report_stack, nullptr);
  pthread_join(t, &r);
  expect(reinterpret_cast<size_t>(r) == 1 << 20);
  pthread_create(&t, nullptr, report_mask, nullptr);
  pthread_join(t, &r);
  expect(reinterpret_cast<std::uint64_t>(r) & bit(SIGUSR2));
  // A fresh attribute object's unset stack size is the default too.
  pthread_attr_t fresh;
  pthread_attr_init(&fresh);
  pthread_attr_getstacksize(&fresh, &size);
  expect(size == 1 << 20);

  // A stack size of 0 keeps the default's; detached becomes the default.
  pthread_attr_setdetachstate(&fresh, PTHREAD_CREATE_DETACHED);
  // The size was never set on this object; its getter merely reported the default. Installing the
  // object must therefore leave 1 MiB in place while the detach state changes.
  expect(pthread_setattr_default_np(&fresh) == 0);
  pthread_getattr_default_np(&d);
  pthread_attr_getstacksize(&d, &size);
  pthread_attr_getdetachstate(&d, &detach);
  expect(size == 1 << 20 && detach == PTHREAD_CREATE_DETACHED);
  // Null attributes now also mean detached, so the join is refused.
  pthread_create(&t, nullptr, report_stack, nullptr);
  expect(pthread_join(t, nullptr) == EINVAL);

  // A stack address cannot be a default.
  static char stack[64 * 1024];
  pthread_attr_t with_stack;
  pthread_attr_init(&with_stack);
  // The address is fine in an attribute object; only making it a default is refused, as threads
  // sharing one default stack would overwrite each other.
  expect(pthread_attr_setstack(&with_stack, stack, sizeof stack) == 0);
  expect(pthread_setattr_default_np(&with_stack) == EINVAL);
  return failures;
}

TEST(DefaultAttributesDeathTest, ApplyToNullAttributesAndToUnsetStackSizes) {
  // This style runs the binary again for the child instead of only forking, so the scenario begins
  // in a fresh process with untouched defaults.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(default_attributes_apply()), testing::ExitedWithCode(0), "");
}

}  // namespace
