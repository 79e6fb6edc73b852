// Thread stacks on loomkit: stacks the program provides, the pool's bound
// over any mix of sizes, and creation that fails with EAGAIN, never a first
// run that aborts, when a resource limit could refuse a stack.
#include "loomkit.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/stats.h"

// The older calls are deprecated in the C library's header, and still
// exported: programs use them.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

constexpr std::size_t KiB = 1024, MiB = 1024 * KiB;

std::size_t vm_size() {
  std::size_t pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%zu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

std::uint64_t stacks_mapped() {
  loomkit_stats s;
  loomkit_get_stats(&s);
  return s.stacks_mapped;
}

// Where a thread finds itself: its frame, and its stack as it reports it.
struct Seen {
  char* frame;
  void* addr;
  std::size_t size;
  std::size_t guard;
};

void* report_stack(void* arg) {
  auto seen = static_cast<Seen*>(arg);
  seen->frame = static_cast<char*>(__builtin_frame_address(0));
  pthread_attr_t attr;
  pthread_getattr_np(pthread_self(), &attr);
  pthread_attr_getstack(&attr, &seen->addr, &seen->size);
  pthread_attr_getguardsize(&attr, &seen->guard);
  pthread_attr_destroy(&attr);
  // The stack is really usable: touch most of it.
  volatile char big[48 * 1024];
  for (std::size_t i = 0; i < sizeof big; i += 512) big[i] = 1;
  return nullptr;
}

// An anonymous region for stacks, unmapped at the end of the test.
struct Region {
  std::size_t size;
  char* mem;
  explicit Region(std::size_t bytes)
      : size(bytes),
        mem(static_cast<char*>(mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0))) {}
  ~Region() { munmap(mem, size); }
};

TEST(ProvidedStack, TheThreadRunsOnTheCallersMemoryWhichStaysTheCallers) {
  Region region(1 * MiB);
  ASSERT_NE(region.mem, MAP_FAILED);
  struct Case {
    const char* how;
    std::size_t offset;  // of the stack in the region
    std::size_t size;
    bool older_call;     // setstackaddr (the top) and setstacksize
  };
  for (Case c : {Case{"setstack", 0, 256 * KiB, false},
#if !defined(__SANITIZE_ADDRESS__)  // AddressSanitizer refuses such a stack, on the host's library too
                 Case{"setstack, unaligned", 256 * KiB + 3, 200001, false},
#endif
                 Case{"setstackaddr", 512 * KiB, 128 * KiB, true}}) {
    SCOPED_TRACE(c.how);
    char* low = region.mem + c.offset;
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    if (c.older_call) {
      ASSERT_EQ(pthread_attr_setstacksize(&attr, c.size), 0);
      ASSERT_EQ(pthread_attr_setstackaddr(&attr, low + c.size), 0);
    } else {
      ASSERT_EQ(pthread_attr_setstack(&attr, low, c.size), 0);
    }
    auto mapped_before = stacks_mapped();
    Seen seen{};
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, &attr, report_stack, &seen), 0);
    // Reported before it runs, too.
    pthread_attr_t before_run;
    void* addr = nullptr;
    std::size_t size = 0;
    ASSERT_EQ(pthread_getattr_np(t, &before_run), 0);
    pthread_attr_getstack(&before_run, &addr, &size);
    EXPECT_EQ(addr, low);
    EXPECT_EQ(size, c.size);
    ASSERT_EQ(pthread_join(t, nullptr), 0);
    EXPECT_GE(seen.frame, low);
    EXPECT_LT(seen.frame, low + c.size);
    EXPECT_EQ(seen.addr, low);
    EXPECT_EQ(seen.size, c.size);
    EXPECT_EQ(seen.guard, 0u) << "loomkit puts no guard on the caller's memory";
    EXPECT_EQ(stacks_mapped(), mapped_before) << "no stack of loomkit's was used";
  }
  // Still mapped, and the caller's to use: for data, then for another thread.
  std::memset(region.mem, 0x5a, region.size);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  ASSERT_EQ(pthread_attr_setstack(&attr, region.mem, region.size), 0);
  Seen seen{};
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, &attr, report_stack, &seen), 0);
  ASSERT_EQ(pthread_join(t, nullptr), 0);
  EXPECT_GE(seen.frame, region.mem);
  // Never pooled: a thread with loomkit's own stack does not get it.
  pthread_attr_t own;
  pthread_attr_init(&own);
  pthread_attr_setstacksize(&own, region.size);
  ASSERT_EQ(pthread_create(&t, &own, report_stack, &seen), 0);
  ASSERT_EQ(pthread_join(t, nullptr), 0);
  EXPECT_FALSE(seen.frame >= region.mem && seen.frame < region.mem + region.size);
}

TEST(ProvidedStack, AttributeValuesAreTheCLibrarys) {
  alignas(64) static char memory[128 * KiB];
  char* low = memory + 64 * KiB + 1;  // any alignment is taken
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  void* addr = &attr;
  std::size_t size = 0;
  pthread_attr_getstackaddr(&attr, &addr);
  EXPECT_EQ(addr, nullptr) << "none set";
  EXPECT_EQ(pthread_attr_setstack(&attr, low, PTHREAD_STACK_MIN - 1), EINVAL);
  pthread_attr_getstack(&attr, &addr, &size);
  EXPECT_EQ(addr, nullptr) << "a refused stack leaves the attributes as they were";

  ASSERT_EQ(pthread_attr_setstack(&attr, low, 32 * KiB), 0);
  pthread_attr_getstack(&attr, &addr, &size);
  EXPECT_EQ(addr, low);
  EXPECT_EQ(size, 32 * KiB);
  pthread_attr_getstackaddr(&attr, &addr);
  EXPECT_EQ(addr, low + 32 * KiB) << "the older call speaks of the top";
  // A new size keeps the top, as the C library does.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 48 * KiB), 0);
  pthread_attr_getstack(&attr, &addr, &size);
  EXPECT_EQ(addr, low + 32 * KiB - 48 * KiB);

  ASSERT_EQ(pthread_attr_setstackaddr(&attr, memory + sizeof memory), 0);
  pthread_attr_getstackaddr(&attr, &addr);
  EXPECT_EQ(addr, memory + sizeof memory);
  pthread_attr_getstack(&attr, &addr, &size);
  EXPECT_EQ(addr, memory + sizeof memory - 48 * KiB);
}

void* nothing(void*) { return nullptr; }

TEST(ProvidedStack, ARangeThatWouldReachAddressZeroIsRefusedAtCreation) {
  struct Case {
    const char* how;
    bool older_call;
  };
  for (Case c : {Case{"setstack(NULL, 64 KiB)", false}, Case{"setstackaddr(NULL)", true}}) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Taken, as the C library takes it...
    ASSERT_EQ(c.older_call ? pthread_attr_setstackaddr(&attr, nullptr) : pthread_attr_setstack(&attr, nullptr, 64 * KiB), 0)
        << c.how;
    // ...but no thread can run there: refused instead of crashing.
    pthread_t t;
    errno = 0;
    EXPECT_EQ(pthread_create(&t, &attr, nothing, nullptr), EINVAL) << c.how;
    EXPECT_EQ(errno, EINVAL) << c.how;
  }
  pthread_t t;  // and creation goes on as before
  ASSERT_EQ(pthread_create(&t, nullptr, nothing, nullptr), 0);
  ASSERT_EQ(pthread_join(t, nullptr), 0);
}

// ---------------------------------------------------------------------------
// The pool.

void* yield_once(void*) {
  pthread_yield();
  return nullptr;
}

TEST(StackPool, AddressSpaceStaysBoundedOverManySizes) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  constexpr int sizes = 24, rounds = 12;
  struct Case {
    const char* what;
    std::size_t guard;
    int at_once;  // threads of a size alive together
  };
  for (Case c : {Case{"guarded, one at a time", page, 1}, Case{"guardless, one at a time", 0, 1},
                 Case{"guarded, 32 at once", page, 32}, Case{"guardless, 32 at once", 0, 32}}) {
    std::size_t before = vm_size();
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setguardsize(&attr, c.guard);
    for (int round = 0; round < rounds; ++round) {
      for (int s = 1; s <= sizes; ++s) {
        ASSERT_EQ(pthread_attr_setstacksize(&attr, static_cast<std::size_t>(s) * 64 * KiB), 0);
        pthread_t t[32];
        for (int i = 0; i < c.at_once; ++i) ASSERT_EQ(pthread_create(&t[i], &attr, yield_once, nullptr), 0);
        pthread_yield();  // each runs until its yield: all hold their stacks at once
        for (int i = 0; i < c.at_once; ++i) ASSERT_EQ(pthread_join(t[i], nullptr), 0);
      }
    }
    // (It may shrink: the pool drops what earlier cases left.)
    auto grown = static_cast<long>(vm_size()) - static_cast<long>(before);
    // The pool keeps 64 MiB of free stacks, and the mapping last released
    // into. (AddressSanitizer maps memory of its own for every thread.)
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(grown, static_cast<long>(84 * MiB)) << c.what << ": grew by " << grown / long{MiB} << " MiB";
#else
    (void)grown;
#endif
    // What it keeps, it reuses.
    auto mapped = stacks_mapped();
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, &attr, nothing, nullptr), 0);
    ASSERT_EQ(pthread_join(t, nullptr), 0);
    EXPECT_EQ(stacks_mapped(), mapped) << c.what;
  }
}

TEST(StackPool, SizesNoAddressSpaceHoldsFailCreationWithEagain) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  struct Case {
    std::size_t size, guard;
  };
  for (Case c : {Case{SIZE_MAX, page}, Case{SIZE_MAX, 0}, Case{std::size_t{1} << 50, page},
                 Case{256 * KiB, SIZE_MAX}}) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, c.size), 0);
    ASSERT_EQ(pthread_attr_setguardsize(&attr, c.guard), 0);
    pthread_t t;
    EXPECT_EQ(pthread_create(&t, &attr, nothing, nullptr), EAGAIN) << c.size << " bytes, guard " << c.guard;
  }
}

// ---------------------------------------------------------------------------
// Resource limits: creation fails with EAGAIN where the host's does, and a
// limit set at run time never makes a first run fail.

using SetAddressLimit = int (*)(rlim_t bytes);

struct LimitCall {
  const char* name;
  SetAddressLimit set;
};

const LimitCall limit_calls[] = {
    {"setrlimit",
     [](rlim_t bytes) {
       rlimit r{bytes, RLIM_INFINITY};
       return setrlimit(RLIMIT_AS, &r);
     }},
    {"setrlimit64",
     [](rlim_t bytes) {
       rlimit64 r{bytes, RLIM64_INFINITY};
       return setrlimit64(RLIMIT_AS, &r);
     }},
    {"prlimit, process 0",
     [](rlim_t bytes) {
       rlimit r{bytes, RLIM_INFINITY};
       return prlimit(0, RLIMIT_AS, &r, nullptr);
     }},
    {"prlimit64, own process id",
     [](rlim_t bytes) {
       rlimit64 r{bytes, RLIM64_INFINITY};
       return prlimit64(getpid(), RLIMIT_AS, &r, nullptr);
     }},
};

int threads_ran;
void* count_and_end(void*) {
  ++threads_ran;
  return nullptr;
}

pthread_attr_t large_stacks() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 64 * MiB);
  return attr;
}

// Held by the creator: the threads that wait for it keep their stacks.
pthread_mutex_t gate = PTHREAD_MUTEX_INITIALIZER;
void* count_and_wait(void*) {
  ++threads_ran;
  pthread_mutex_lock(&gate);
  pthread_mutex_unlock(&gate);
  return nullptr;
}

// 64 threads with 64 MiB stacks under a limit with room for about eight,
// none of which ends meanwhile.
[[noreturn]] void create_under_a_limit(SetAddressLimit set) {
  if (set(vm_size() + 512 * MiB) != 0) std::_Exit(3);
  pthread_attr_t attr = large_stacks();
  pthread_t t[64];
  int created = 0, r = 0;
  pthread_mutex_lock(&gate);
  while (created < 64 && (r = pthread_create(&t[created], &attr, count_and_wait, nullptr)) == 0) ++created;
  int error = errno;
  pthread_yield();  // every thread created runs
  std::fprintf(stderr, "created %d, then %s (errno %s); %d ran\n", created, r == EAGAIN ? "EAGAIN" : "not EAGAIN",
               error == EAGAIN ? "EAGAIN" : "other", threads_ran);
  pthread_mutex_unlock(&gate);
  for (int i = 0; i < created; ++i)
    if (pthread_join(t[i], nullptr) != 0) std::_Exit(4);
  std::_Exit(r == EAGAIN && created > 0 && threads_ran == created ? 0 : 1);
}

// 64 detached threads with 64 MiB stacks that end at once, created one after
// another under a limit with room for about eight: the stacks of those that
// end can be had again, so no creation is refused, as none is on the host
// (where they end meanwhile).
[[noreturn]] void create_while_others_end(SetAddressLimit set) {
  if (set(vm_size() + 512 * MiB) != 0) std::_Exit(3);
  pthread_attr_t attr = large_stacks();
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  int created = 0, r = 0;
  while (created < 64 && (r = pthread_create(&t, &attr, count_and_end, nullptr)) == 0) ++created;
  while (threads_ran < created) pthread_yield();
  std::fprintf(stderr, "created %d of 64 (%s); %d ran\n", created, r == 0 ? "none refused" : "refused", threads_ran);
  std::_Exit(created == 64 ? 0 : 1);
}

// Under a limit with room for about 100 MiB of stacks: a thread with a 48 MiB
// stack ends and its stack stays in the pool; a thread with an 80 MiB stack
// then fits only once the pool gives that free stack back.
[[noreturn]] void create_where_the_pool_holds_another_size(SetAddressLimit set) {
  if (set(vm_size() + 100 * MiB) != 0) std::_Exit(3);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 48 * MiB);
  pthread_t t;
  if (pthread_create(&t, &attr, count_and_end, nullptr) != 0 || pthread_join(t, nullptr) != 0) std::_Exit(3);
  pthread_attr_setstacksize(&attr, 80 * MiB);
  int r = pthread_create(&t, &attr, count_and_end, nullptr);
  if (r == 0 && pthread_join(t, nullptr) != 0) std::_Exit(4);
  std::fprintf(stderr, "the larger stack: %s; %d ran\n", r == 0 ? "created" : "refused", threads_ran);
  std::_Exit(r == 0 && threads_ran == 2 ? 0 : 1);
}

// Threads created before the limit, whose stacks would not fit under it.
[[noreturn]] void lower_the_limit_before_they_run(SetAddressLimit set) {
  pthread_attr_t attr = large_stacks();
  pthread_t t[4];
  for (auto& h : t)
    if (pthread_create(&h, &attr, count_and_end, nullptr) != 0) std::_Exit(3);
  if (set(vm_size() + 64 * MiB) != 0) std::_Exit(3);
  pthread_yield();
  std::fprintf(stderr, "%d of 4 ran\n", threads_ran);
  for (auto h : t)
    if (pthread_join(h, nullptr) != 0) std::_Exit(4);
  std::_Exit(threads_ran == 4 ? 0 : 1);
}

TEST(StackLimitDeathTest, CreationFailsWithEagainWhenTheAddressSpaceLimitLeavesNoRoom) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's own mappings need an unlimited address space";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const LimitCall& call : limit_calls)
    EXPECT_EXIT(create_under_a_limit(call.set), testing::ExitedWithCode(0),
                "created [1-9][0-9]?, then EAGAIN \\(errno EAGAIN\\); [0-9]+ ran")
        << call.name;
}

TEST(StackLimitDeathTest, CreationUnderALimitGetsTheStacksOfThreadsThatEnd) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's own mappings need an unlimited address space";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const LimitCall& call : limit_calls)
    EXPECT_EXIT(create_while_others_end(call.set), testing::ExitedWithCode(0), "created 64 of 64 \\(none refused\\)")
        << call.name;
}

TEST(StackLimitDeathTest, CreationUnderALimitGetsTheAddressSpaceOfFreeStacksOfOtherSizes) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's own mappings need an unlimited address space";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const LimitCall& call : limit_calls)
    EXPECT_EXIT(create_where_the_pool_holds_another_size(call.set), testing::ExitedWithCode(0),
                "the larger stack: created; 2 ran")
        << call.name;
}

TEST(StackLimitDeathTest, ALimitSetAtRunTimeNeverFailsAThreadCreatedBefore) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's own mappings need an unlimited address space";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const LimitCall& call : limit_calls)
    EXPECT_EXIT(lower_the_limit_before_they_run(call.set), testing::ExitedWithCode(0), "4 of 4 ran") << call.name;
}

}  // namespace
