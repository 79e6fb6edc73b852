// lockcheck against loomkit: the passing run, and each failure path driven
// through failpoints.
#include "e2e.h"

namespace e2e {
namespace {

const std::vector<std::string> kPassing = {
    "lockcheck START\n",         "test_mutex_static()\n",      "test_nocontention_lock()\n",
    "test_contention_lock()\n",  "test_mutex_fast()\n",        "test_nocontention_lock()\n",
    "test_contention_lock()\n",  "test_mutex_debug()\n",       "test_nocontention_lock()\n",
    "test_contention_lock()\n",  "test_debug_double_lock()\n", "test_debug_double_unlock()\n",
    "lockcheck PASSED\n"};

// The first n lines of the passing run, then `tail`.
std::string passing_prefix(size_t n, const std::vector<std::string>& tail) {
  std::vector<std::string> out(kPassing.begin(), kPassing.begin() + static_cast<long>(n));
  out.insert(out.end(), tail.begin(), tail.end());
  return text(out);
}

// The handoff depends on the order of the yield, the blocking lock and the
// unlock; a runtime that gets it right only some of the time shows up here.
TEST(Lockcheck, PassesEveryTimeInARow) {
  for (int i = 0; i < 25; i++) {
    ChildResult r = run("lockcheck");
    ASSERT_TRUE(exited_with(r, 0)) << "run " << i;
    ASSERT_EQ(r.out, text(kPassing)) << "run " << i;
    ASSERT_EQ(r.err, "");
  }
}

struct Failure {
  const char* name;
  const char* failpoints;
  std::string out;
  int status;
};

// Call numbers count every call of the process in order. Each contention
// check makes the lock calls: main's first lock, the contending thread's
// lock (during main's yield), main's second lock; and the unlock calls:
// main's, the contending thread's, main's last. So, per mutex, the
// uncontended check's lock/unlock are calls 1, 5, 9 and the double lock
// check's second lock is lock call 14; the double unlock check's second
// unlock is unlock call 15.
class LockcheckFailure : public ::testing::TestWithParam<Failure> {};

TEST_P(LockcheckFailure, EndsWithItsLinesAndStatus) {
  const Failure& f = GetParam();
  ChildResult r = run_with_failpoints("lockcheck", f.failpoints);
  EXPECT_TRUE(exited_with(r, f.status));
  EXPECT_EQ(r.out, f.out);
}

INSTANTIATE_TEST_SUITE_P(
    Failpoints, LockcheckFailure,
    ::testing::Values(
        Failure{"FirstCreateFails", "pthread_create@1=EAGAIN",
                passing_prefix(4, {"pthread_create() FAILED\n"}), 2},
        Failure{"CreateInDebugMutexFails", "pthread_create@3=EAGAIN",
                passing_prefix(10, {"pthread_create() FAILED\n"}), 2},
        Failure{"DoubleLockUndetected", "pthread_mutex_lock@14=0",
                passing_prefix(11, {"double lock error not detected ERROR\n", "lockcheck FAILED\n"}),
                1},
        Failure{"DoubleLockWrongCode", "pthread_mutex_lock@14=EINVAL",
                passing_prefix(11, {"double lock error not detected ERROR\n", "lockcheck FAILED\n"}),
                1},
        Failure{"DoubleUnlockUndetected", "pthread_mutex_unlock@15=0",
                passing_prefix(12,
                               {"double unlock error not detected ERROR\n", "lockcheck FAILED\n"}),
                1},
        // The contending thread fails its lock and ends without the handshake.
        Failure{"ContenderLockFails", "pthread_mutex_lock@3=EINVAL",
                passing_prefix(4, {"pthread_mutex_lock() ERROR\n",
                                   "contention_variable != 2 ERROR\n", "lockcheck FAILED\n"}),
                1},
        // A lock that does not block: the contender gets in before the 1.
        Failure{"ContenderLockDoesNotBlock", "pthread_mutex_lock@3=0",
                passing_prefix(4, {"contention_variable != 1 ERROR\n",
                                   "contention_variable != 2 ERROR\n", "lockcheck FAILED\n"}),
                1},
        Failure{"UncontendedLockFails", "pthread_mutex_lock@1=EINVAL",
                passing_prefix(3, {"pthread_mutex_lock() ERROR\n", "lockcheck FAILED\n"}), 1},
        Failure{"UncontendedUnlockFailsOnFastMutex", "pthread_mutex_unlock@5=EPERM",
                passing_prefix(6, {"pthread_mutex_unlock() ERROR\n", "lockcheck FAILED\n"}), 1},
        Failure{"FastInitFails", "pthread_mutex_init@2=ENOMEM",
                passing_prefix(5, {"pthread_mutex_init() ERROR\n", "lockcheck FAILED\n"}), 1},
        Failure{"DebugDestroyFails", "pthread_mutex_destroy@3=EBUSY",
                passing_prefix(12, {"pthread_mutex_destroy() ERROR\n", "lockcheck FAILED\n"}), 1},
        // The first mutex's destruction is not examined.
        Failure{"StaticDestroyFailureIgnored", "pthread_mutex_destroy@1=EBUSY", text(kPassing),
                0}),
    ParamName());

}  // namespace
}  // namespace e2e
