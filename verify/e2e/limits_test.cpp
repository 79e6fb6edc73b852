// The thread limit (LOOMKIT_MAX_THREADS, the initial thread included) makes
// pthread_create fail with EAGAIN. Each program that creates threads reports
// that failure in its own way and ends with status 1; the statistics line
// shows that no thread beyond the ones that succeeded was made.
#include "e2e.h"

#include <cerrno>
#include <cstring>

namespace e2e {
namespace {

struct Limit {
  const char* name;
  const char* program;
  std::vector<std::string> args;
  const char* max_threads;
  std::string out;        // standard output before the statistics (none on stdout)
  std::string err;        // standard error, the statistics line left out
  const char* out_alphabet;  // relaycheck: letters its created threads may have written
  long long created;
  long long detached;
};

const std::string kEagain = std::strerror(EAGAIN);

const Limit kLimits[] = {
    // spawntimer neither joins nor detaches: each ended thread keeps its slot.
    {"SpawntimerFifthCreation", "spawntimer", {"-c", "10"}, "5",
     "Bad pthread create routine\n", "", nullptr, 4, 0},
    {"SpawntimerFirstCreation", "spawntimer", {"-c", "10"}, "1",
     "Bad pthread create routine\n", "", nullptr, 0, 0},
    {"SpawntimerDefaultCount", "spawntimer", {}, "5000",
     "Bad pthread create routine\n", "", nullptr, 4999, 0},
    {"RelaycheckFourthThread", "relaycheck", {"-c", "6"}, "4", "",
     "error creating new thread 3\n", "abc", 3, 0},
    {"RelaycheckFirstThread", "relaycheck", {}, "1", "", "error creating new thread 0\n", "", 0,
     0},
    // The yield loops are long, so that no detached thread ends (and frees
    // its slot) before main reaches the limit.
    {"CedetimerDetachedThenRefused", "cedetimer", {"-C", "5", "-c", "100000000"}, "3", "",
     "pthread_create: " + kEagain + "\n", nullptr, 2, 2},
    {"CedetimerOnlyThread", "cedetimer", {"-c", "10"}, "1", "",
     "pthread_create: " + kEagain + "\n", nullptr, 0, 0},
};

class ThreadLimit : public ::testing::TestWithParam<Limit> {};

TEST_P(ThreadLimit, FailedCreationIsReportedAsTheProgramDoes) {
  const Limit& c = GetParam();
  Launch how;
  how.args = c.args;
  how.env = {{"LOOMKIT_MAX_THREADS", c.max_threads}, {"LOOMKIT_STATS", "1"}};
  ChildResult r = run(c.program, how);
  ASSERT_TRUE(exited_with(r, 1));

  // The statistics line is loomkit's, printed at exit; the rest of standard
  // error is the program's own.
  std::vector<std::string> err_lines = lines(r.err);
  ASSERT_FALSE(err_lines.empty());
  ASSERT_EQ(err_lines.back().rfind("loomkit stats:", 0), 0u) << r.err;
  err_lines.pop_back();
  EXPECT_EQ(text(err_lines), c.err);

  if (c.out_alphabet)
    EXPECT_EQ(r.out.find_first_not_of(c.out_alphabet), std::string::npos) << r.out;
  else
    EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(stat(r, "threads_created"), c.created) << r.err;
  EXPECT_EQ(stat(r, "threads_detached"), c.detached) << r.err;
}

INSTANTIATE_TEST_SUITE_P(MaxThreads, ThreadLimit, ::testing::ValuesIn(kLimits), ParamName());

}  // namespace
}  // namespace e2e
