// spawncheck against loomkit.
#include "e2e.h"

#include <regex>

namespace e2e {
namespace {

const std::string kHex = "([1-9a-f][0-9a-f]*)";

TEST(Spawncheck, ArgumentArrivesUnchangedOnAStackOfItsOwn) {
  ChildResult r = run("spawncheck");
  ASSERT_TRUE(exited_with(r, 0));
  EXPECT_EQ(r.err, "");
  std::vector<std::string> out = lines(r.out);
  ASSERT_EQ(out.size(), 3u) << r.out;
  std::smatch main_stack, thread_stack;
  ASSERT_TRUE(
      std::regex_match(out[0], main_stack, std::regex("Original thread stack at " + kHex + "\n")));
  EXPECT_EQ(out[1], "New thread was passed arg address deadbeef\n");
  ASSERT_TRUE(
      std::regex_match(out[2], thread_stack, std::regex("New thread stack at " + kHex + "\n")));
  EXPECT_NE(main_stack[1], thread_stack[1]);
}

// Not fatal: main still ends only its own thread, and with no other thread
// left the process ends with status 0.
TEST(Spawncheck, FailedCreationStillEndsWithStatusZero) {
  ChildResult r = run_with_failpoints("spawncheck", "pthread_create@1=EAGAIN");
  ASSERT_TRUE(exited_with(r, 0));
  std::vector<std::string> out = lines(r.out);
  ASSERT_EQ(out.size(), 2u) << r.out;
  EXPECT_TRUE(std::regex_match(out[0], std::regex("Original thread stack at " + kHex + "\n")));
  EXPECT_EQ(out[1], "Error: creating new thread\n");
}

}  // namespace
}  // namespace e2e
