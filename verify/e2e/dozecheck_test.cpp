// dozecheck against loomkit: twenty seconds per run, so ctest runs the cases
// side by side.
#include "e2e.h"

#include <algorithm>

namespace e2e {
namespace {

const std::string kLines = "Going to sleep\nDone sleeping\n";

// The arrival times of the letters `letter` after the text `after`.
std::vector<double> arrivals(const ChildResult& r, char letter, size_t after) {
  std::vector<double> out;
  auto bytes = byte_arrivals(r);
  for (size_t i = after; i < bytes.size(); i++)
    if (bytes[i].first == letter) out.push_back(bytes[i].second);
  return out;
}

// Ten a and ten b after the ten-second sleep, one of each about every
// second. Tolerances: "Done sleeping" no earlier than 9.95 s; the j-th
// letter of each thread between 0.25 s before and 0.75 s after j seconds
// past "Done sleeping"; the whole run 19.5 to 23 s.
TEST(Dozecheck, TwoThreadsWriteALetterEachSecond) {
  Launch how;
  how.terminal = true;
  how.time_limit = 60s;
  ChildResult r = run("dozecheck", how);
  ASSERT_TRUE(exited_with(r, 0));
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.out.substr(0, kLines.size()), kLines) << r.out;
  const std::string letters = r.out.substr(kLines.size());
  EXPECT_EQ(letters.size(), 20u) << letters;
  EXPECT_EQ(std::count(letters.begin(), letters.end(), 'a'), 10) << letters;
  EXPECT_EQ(std::count(letters.begin(), letters.end(), 'b'), 10) << letters;

  auto bytes = byte_arrivals(r);
  const double done = bytes[kLines.size() - 1].second;
  EXPECT_GE(done, 9.95);
  for (char letter : {'a', 'b'}) {
    std::vector<double> when = arrivals(r, letter, kLines.size());
    ASSERT_EQ(when.size(), 10u);
    for (size_t j = 0; j < when.size(); j++) {
      EXPECT_GE(when[j] - done, static_cast<double>(j) - 0.25) << letter << " #" << j;
      EXPECT_LE(when[j] - done, static_cast<double>(j) + 0.75) << letter << " #" << j;
    }
  }
  EXPECT_GE(seconds(r.elapsed), 19.5);
  EXPECT_LE(seconds(r.elapsed), 23.0);
}

struct Failure {
  const char* name;
  const char* failpoints;
  std::string out;
};

class DozecheckFailure : public ::testing::TestWithParam<Failure> {};

// A failed creation is not fatal: the other thread writes its ten letters,
// and when no thread is left at all the process still ends with status 0.
TEST_P(DozecheckFailure, CarriesOnAndEndsWithStatusZero) {
  Launch how;
  how.terminal = true;
  how.time_limit = 60s;
  how.env = {{"LOOMKIT_FAILPOINTS", GetParam().failpoints}};
  ChildResult r = run("dozecheck", how);
  ASSERT_TRUE(exited_with(r, 0));
  EXPECT_EQ(r.out, GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Failpoints, DozecheckFailure,
    ::testing::Values(Failure{"SecondCreateFails", "pthread_create@2=EAGAIN",
                              kLines + "error creating new thread 1\n" + "aaaaaaaaaa"},
                      Failure{"BothCreatesFail", "pthread_create@1+=EAGAIN",
                              kLines + "error creating new thread 0\n" +
                                  "error creating new thread 1\n"}),
    ParamName());

}  // namespace
}  // namespace e2e
