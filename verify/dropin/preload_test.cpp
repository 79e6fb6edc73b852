// Unmodified binaries built against the host's threads library, run with
// libloomkit.so preloaded: the suite's native-backend programs, a small
// C++ program, C programs that fork, a library that uses threads from its
// constructor (which runs before a preloaded loomkit's), one that looks
// threads calls up by name, programs with a malloc of their own, and one
// that loads a C++ runtime of its own late. LOOMKIT_STATS=1 makes loomkit print its counters at exit, so
// each run shows that loomkit, not the host, created its threads.
//
// This binary itself runs on the host's threads library.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "child_process.h"

namespace {

using loomkit::support::ChildResult;
using loomkit::support::ChildSpec;
using namespace std::chrono_literals;

// `setting`, `value`: a setting of loomkit's for the preloaded run.
ChildResult run(const std::string& path, bool preload, const char* setting = nullptr,
                const char* value = nullptr) {
  ChildSpec spec;
  spec.argv = {path};
  spec.time_limit = 20s;
  spec.unset_env = {"LD_PRELOAD", "LOOMKIT_FAILPOINTS"};
  const std::string first = PRELOAD_FIRST;
  const std::string libraries = first.empty() ? LOOMKIT_LIBRARY : first + " " LOOMKIT_LIBRARY;
  spec.env = {{"EARLY_APP_MARK", "1"}};  // early_app checks that it finds its environment
  if (preload) spec.env = {{"LD_PRELOAD", libraries}, {"LOOMKIT_STATS", "1"}, {"EARLY_APP_MARK", "1"}};
  if (preload && setting) spec.env.emplace_back(setting, value);
  return loomkit::support::run_child(spec);
}

// How many threads loomkit says it created; -1 when it printed no counters.
long loomkit_threads_created(const std::string& err) {
  std::smatch m;
  static const std::regex line("loomkit stats: threads_created=([0-9]+)");
  return std::regex_search(err, m, line) ? std::stol(m[1]) : -1;
}

struct Program {
  const char* name;
  const char* path;
  const char* must_print;  // a line that only a passing run prints
  long threads;            // threads the program creates
  const char* setting = nullptr;  // a setting of loomkit's, if any, and its value
  const char* value = nullptr;
};

void PrintTo(const Program& p, std::ostream* os) { *os << p.name; }

// lookup_app's thread in a library opened with RTLD_DEEPBIND, which
// AddressSanitizer refuses to open.
#if defined(__SANITIZE_ADDRESS__)
constexpr long deep_bound_threads = 0;
#else
constexpr long deep_bound_threads = 1;
#endif

class Preloaded : public ::testing::TestWithParam<Program> {};

TEST_P(Preloaded, RunsOnLoomkitAndPasses) {
  const Program& p = GetParam();
  const ChildResult r = run(p.path, true, p.setting, p.value);
  ASSERT_FALSE(r.start_failed) << r.err;
  EXPECT_TRUE(r.exited && r.exit_status == 0)
      << "status " << r.exit_status << " signal " << r.signal << "\n" << r.out << r.err;
  EXPECT_NE(r.out.find(p.must_print), std::string::npos) << r.out;
  EXPECT_EQ(loomkit_threads_created(r.err), p.threads) << r.err;
}

const std::string suite = LOOMKIT_SUITE_DIR "/native/";
const std::string lockcheck = suite + "lockcheck", deadlinecheck = suite + "deadlinecheck",
                  reapcheck = suite + "reapcheck", spawncheck = suite + "spawncheck",
                  slicecheck = suite + "slicecheck";

// lockcheck needs the unlock to hand the mutex to its waiter, which loomkit
// does and the host's library need not do: preloaded, it must pass.
INSTANTIATE_TEST_SUITE_P(
    Unmodified, Preloaded,
    ::testing::Values(Program{"cxx_app", PRELOAD_APP, "own_kernel_threads=0\n", 4},
                      Program{"fork_app", FORK_APP, "fork_app PASSED\n", 4},
                      // A child handler registered before loomkit started runs after loomkit's.
                      Program{"fork_first_app", FORK_FIRST_APP, "fork_first_app PASSED\n", 1},
                      Program{"early_app", EARLY_APP, "early_app PASSED\n", 2},
                      Program{"lookup_app", LOOKUP_APP, "lookup_app PASSED\n", deep_bound_threads + 2},
#if !defined(__SANITIZE_ADDRESS__)  // AddressSanitizer's malloc must be the program's
                      Program{"own_malloc_app", OWN_MALLOC_APP, "own_malloc_app PASSED\n", 4},
                      // Its threads check that each has its own thread-local storage.
                      Program{"locked_malloc_app", LOCKED_MALLOC_APP, "locked_malloc_app PASSED\n", 418,
                              "LOOMKIT_TLS", "own"},
#endif
                      Program{"lockcheck", lockcheck.c_str(), "lockcheck PASSED\n", 3},
                      Program{"deadlinecheck", deadlinecheck.c_str(), "pthread_cond_timedwait PASSED\n", 2},
                      Program{"reapcheck", reapcheck.c_str(), "reapcheck PASSED\n", 2},
                      Program{"spawncheck", spawncheck.c_str(), "arg address deadbeef\n", 1},
                      Program{"slicecheck", slicecheck.c_str(), "slicecheck PASSED\n", 1},
                      // Its threads take turns in a libstdc++ loaded late: ticks often.
                      Program{"late_runtime_app", LATE_RUNTIME_APP, "late_runtime_app PASSED\n", 4,
                              "LOOMKIT_QUANTUM_US", "200"}),
    [](const auto& p) { return std::string(p.param.name); });

// Without the preload the same binaries run on the host's library: the C++
// program sees kernel threads of its own and loomkit prints nothing. This is
// what tells the preloaded runs apart from runs that merely passed.
TEST(NotPreloaded, TheHostLibraryRunsTheSameBinaries) {
  const ChildResult app = run(PRELOAD_APP, false);
  EXPECT_TRUE(app.exited && app.exit_status == 1) << app.out << app.err;
  EXPECT_NE(app.out.find("own_kernel_threads=1"), std::string::npos) << app.out;
  const ChildResult lock = run(lockcheck, false);
  EXPECT_EQ(loomkit_threads_created(lock.err), -1) << lock.err;
  // What the forking program checks is what the host's library does.
  const ChildResult forks = run(FORK_APP, false);
  EXPECT_TRUE(forks.exited && forks.exit_status == 0) << forks.out << forks.err;
  EXPECT_EQ(loomkit_threads_created(forks.err), -1) << forks.err;
  const ChildResult early = run(EARLY_APP, false);
  EXPECT_TRUE(early.exited && early.exit_status == 0) << early.out << early.err;
  const ChildResult lookups = run(LOOKUP_APP, false);
  EXPECT_TRUE(lookups.exited && lookups.exit_status == 0) << lookups.out << lookups.err;
#if !defined(__SANITIZE_ADDRESS__)
  const ChildResult own_malloc = run(OWN_MALLOC_APP, false);
  EXPECT_TRUE(own_malloc.exited && own_malloc.exit_status == 0) << own_malloc.out << own_malloc.err;
  const ChildResult locked_malloc = run(LOCKED_MALLOC_APP, false);
  EXPECT_TRUE(locked_malloc.exited && locked_malloc.exit_status == 0) << locked_malloc.out << locked_malloc.err;
  const ChildResult notify_malloc = run(NOTIFY_MALLOC_APP, false);
  EXPECT_TRUE(notify_malloc.exited && notify_malloc.exit_status == 0) << notify_malloc.out << notify_malloc.err;
#endif
}

#if !defined(__SANITIZE_ADDRESS__)
// A tick that lands inside the program's own malloc must not make a
// notification's thread right there: making a thread may allocate. (Its
// record of being inside is thread-local, hence a block per thread.)
TEST(ProgramMalloc, NotificationThreadsAreNeverMadeInsideAnInterruptedAllocation) {
  const ChildResult r = run(NOTIFY_MALLOC_APP, true, "LOOMKIT_TLS", "own");
  EXPECT_TRUE(r.exited && r.exit_status == 0) << r.out << r.err;
  EXPECT_NE(r.out.find("notify_malloc_app PASSED\n"), std::string::npos) << r.out;
  EXPECT_GE(loomkit_threads_created(r.err), 10) << r.err;
}
#endif

}  // namespace
