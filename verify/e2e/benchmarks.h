// The four benchmark programs as the end-to-end tests see them: their report
// lines and usage texts, and the check of a command line's outcome. Shared
// by the option tables and the hostile-input tables.
#pragma once

#include <regex>
#include <string>
#include <vector>

#include "e2e.h"

namespace e2e {

struct Bench {
  const char* name;
  const char* report;  // the report line between the count and the time
  const char* usage;
  int default_count;
};

inline const Bench kCedetimer{"cedetimer", " pthread_yields took ",
                              "cedetimer [-d?] \\\n\t[-c count] \\\n\t[-C thread count] \\\n"
                              "\t[-O optimization level]\n",
                              1000000};
inline const Bench kLocktimer{"locktimer", " mutex locks/unlocks no contention took ",
                              "locktimer [-d?] [-c count]\n", 1000000};
inline const Bench kCalltimer{"calltimer", " getpid calls took ",
                              "calltimer [-d?] [-c count]\n", 1000000};
inline const Bench kSpawntimer{"spawntimer", " pthread_create calls took ",
                               "spawntimer [-d?] [-c count]\n", 10000};
inline const Bench kAllBenchmarks[] = {kCedetimer, kLocktimer, kCalltimer, kSpawntimer};

// Passes when `out` is exactly one report line for `count`, with a time
// that is not negative.
inline ::testing::AssertionResult is_report(const Bench& b, const std::string& out,
                                            long long count) {
  std::regex line(std::to_string(count) + b.report + "(-?[0-9]+) usecs\\.\n");
  std::smatch m;
  if (!std::regex_match(out, m, line))
    return ::testing::AssertionFailure() << "not a report line for " << count << ": "
                                         << out.substr(0, 300);
  if (std::stoll(m[1]) < 0) return ::testing::AssertionFailure() << "negative time: " << out;
  return ::testing::AssertionSuccess();
}

enum class Expect { kDefaultCount, kCount, kUsage };

// A command line and what it must give.
struct CommandLine {
  const char* name;
  std::vector<std::string> args;
  Expect expect;
  long long count = 0;  // with Expect::kCount: the count reported
};

// Runs benchmark `b` with `c`'s arguments: status 0 and either the usage
// text (getopt's own complaint may go to standard error) or one report line.
inline void expect_report_or_usage(const Bench& b, const CommandLine& c) {
  Launch how;
  how.args = c.args;
  how.time_limit = 60s;
  ChildResult r = run(b.name, how);
  ASSERT_TRUE(exited_with(r, 0));
  switch (c.expect) {
    case Expect::kUsage:
      EXPECT_EQ(r.out, b.usage);
      break;
    case Expect::kDefaultCount:
      EXPECT_TRUE(is_report(b, r.out, b.default_count));
      EXPECT_EQ(r.err, "");
      break;
    case Expect::kCount:
      EXPECT_TRUE(is_report(b, r.out, c.count));
      EXPECT_EQ(r.err, "");
      break;
  }
}

}  // namespace e2e
