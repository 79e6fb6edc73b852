// The parsers behind LOOMKIT_FAILPOINTS and the other settings.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "base/failpoints.h"
#include "base/parse_number.h"
#include "base/settings.h"

namespace {

using loomkit::Call;

// Asking failpoint() is itself what counts a call, so the order and number of the lines below
// decide which of them get a result.
TEST(Failpoints, HitTheNthCallOnlyOrTheNthAndLater) {
  char error[160];
  ASSERT_TRUE(loomkit::parse_failpoints("pthread_create@2=EAGAIN,pthread_join@1=ESRCH,"
                                        "pthread_mutex_lock@3+=0,gettimeofday@1=5",
                                        error, sizeof error))
      << error;
  EXPECT_TRUE(loomkit::failpoints_armed());
  // With @2 the first call passes, the second gets EAGAIN and the third passes again.
  EXPECT_EQ(loomkit::failpoint(Call::pthread_create), loomkit::no_failure);
  EXPECT_EQ(loomkit::failpoint(Call::pthread_create), EAGAIN);
  EXPECT_EQ(loomkit::failpoint(Call::pthread_create), loomkit::no_failure);
  // Each call has its own count: this is pthread_join's first, although pthread_create was asked
  // three times before.
  EXPECT_EQ(loomkit::failpoint(Call::pthread_join), ESRCH);
  EXPECT_EQ(loomkit::failpoint(Call::pthread_join), loomkit::no_failure);
  EXPECT_EQ(loomkit::failpoint(Call::gettimeofday), 5);
  // With @3+ calls 1 and 2 give no_failure, and 3, 4 and 5 give the result 0.
  for (int i = 1; i <= 5; ++i)
    EXPECT_EQ(loomkit::failpoint(Call::pthread_mutex_lock), i >= 3 ? 0 : loomkit::no_failure) << i;
  EXPECT_EQ(loomkit::failpoint(Call::pthread_detach), loomkit::no_failure);
  // The armed state outlives a parse, and the next test expects nothing to be armed.
  loomkit::clear_failpoints();
  EXPECT_FALSE(loomkit::failpoints_armed());
}

TEST(Failpoints, MalformedTextsAreRefusedWithAReasonAndArmNothing) {
  struct Case {
    const char* text;
    const char* reason;
  };
  // In the last two texts the first entry is well formed; the bad comma after it must still keep
  // that entry from being armed.
  const Case cases[] = {
      {"pthread_create", "is not CALL@N=RESULT"},
      {"pthread_create@1", "is not CALL@N=RESULT"},
      {"pthread_creat@1=EAGAIN", "not a call with a failpoint"},
      {"pthread_create@0=EAGAIN", "call number"},
      {"pthread_create@x=EAGAIN", "call number"},
      {"pthread_create@=EAGAIN", "call number"},
      {"pthread_create@99999999999999999999999=EAGAIN", "call number"},
      {"pthread_create@1=EWHATEVER", "not an errno name or number"},
      {"pthread_create@1=", "not an errno name or number"},
      {"pthread_create@1=EAGAIN,", "trailing comma"},
      {"pthread_create@1=EAGAIN,,pthread_join@1=ESRCH", "is not CALL@N=RESULT"},
  };
  for (const Case& c : cases) {
    // Starts empty so that a refusal that writes no reason fails the search below.
    char error[160] = "";
    EXPECT_FALSE(loomkit::parse_failpoints(c.text, error, sizeof error)) << c.text;
    EXPECT_NE(std::string(error).find(c.reason), std::string::npos) << c.text << ": " << error;
    EXPECT_FALSE(loomkit::failpoints_armed()) << c.text;
  }
}

TEST(Settings, NumbersAndSizes) {
  // Starts at neither expected value, so parsing "0" must really store its result.
  std::uint64_t v = 7;
  EXPECT_TRUE(loomkit::parse_uint("0", 10, v));
  EXPECT_EQ(v, 0u);
  // The limit is inclusive: 10 is taken, 11 below is not.
  EXPECT_TRUE(loomkit::parse_uint("10", 10, v));
  EXPECT_EQ(v, 10u);
  for (const char* bad : {"", "11", "-1", "1x", " 1", "99999999999999999999999"})
    EXPECT_FALSE(loomkit::parse_uint(bad, 10, v)) << bad;

  std::size_t size = 0;
  EXPECT_TRUE(loomkit::parse_size("65536", size));
  EXPECT_EQ(size, 65536u);
  // The suffix multiplies by 1024: 64 * 1024 = 65536.
  EXPECT_TRUE(loomkit::parse_size("64k", size));
  EXPECT_EQ(size, 65536u);
  EXPECT_TRUE(loomkit::parse_size("2M", size));
  EXPECT_EQ(size, 2u << 20);
  // In the last text the digits alone exceed 64 bits, before the suffix multiplies them.
  for (const char* bad : {"", "k", "12q", "1kk", "-5", "99999999999999999999m"})
    EXPECT_FALSE(loomkit::parse_size(bad, size)) << bad;
}

}  // namespace
