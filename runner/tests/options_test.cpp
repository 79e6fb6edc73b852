// loomcheck's command line: what each option sets, and which command lines
// are usage errors.
#include <gtest/gtest.h>

#include "options.h"

namespace loomcheck {
namespace {

// Lets a test spell its arguments as a braced list, starting at the first option with no program
// name in front. The returned value holds both the error text and the options, so callers check
// that error is empty before they trust the fields.
ParsedOptions parse(std::initializer_list<const char*> args) {
  return parse_options(std::vector<std::string>(args.begin(), args.end()));
}

TEST(Options, DefaultsRunEverythingOnceAgainstLoomkitAllAtOnce) {
  auto p = parse({});
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(p.options.backend, "loomkit");
  // Zero is kept for the default: the usage-error table below shows that -j 0 is refused.
  EXPECT_EQ(p.options.jobs, 0);
  EXPECT_EQ(p.options.repeat, 1);
  EXPECT_EQ(p.options.bench_runs, 1);
  EXPECT_FALSE(p.options.compare);
  EXPECT_TRUE(p.options.only.empty());
  EXPECT_TRUE(p.options.cpus.empty());
}

TEST(Options, EachOptionSetsItsField) {
  // One command line mixes both spellings, a value as the next argument and a value after '=', so
  // it also shows that options do not disturb one another.
  auto p = parse({"--backend", "native", "--suite-dir=/x/suite", "--cpus", "0-2,5", "--only",
                  "lockcheck,slicecheck", "--skip", "dozecheck", "-j", "3", "--bench-runs", "5",
                  "--compare", "--repeat=4", "--junit", "j.xml", "--json", "r.json", "--svg",
                  "c.svg", "--env", "LOOMKIT_FAILPOINTS=pthread_create@1=EAGAIN", "--env",
                  "EMPTY="});
  ASSERT_EQ(p.error, "");
  const Options& o = p.options;
  EXPECT_EQ(o.backend, "native");
  EXPECT_EQ(o.suite_dir, "/x/suite");
  EXPECT_EQ(o.cpus, (std::vector<int>{0, 1, 2, 5}));
  EXPECT_EQ(o.only, (std::vector<std::string>{"lockcheck", "slicecheck"}));
  EXPECT_EQ(o.skip, (std::vector<std::string>{"dozecheck"}));
  EXPECT_EQ(o.jobs, 3);
  EXPECT_EQ(o.bench_runs, 5);
  EXPECT_TRUE(o.compare);
  EXPECT_EQ(o.repeat, 4);
  EXPECT_EQ(o.junit_file, "j.xml");
  EXPECT_EQ(o.json_file, "r.json");
  EXPECT_EQ(o.svg_file, "c.svg");
  // Must be an ASSERT: with fewer entries, the indexing below would read past the end.
  ASSERT_EQ(o.env.size(), 2u);
  EXPECT_EQ(o.env[0].first, "LOOMKIT_FAILPOINTS");
  EXPECT_EQ(o.env[0].second, "pthread_create@1=EAGAIN") << "only the first '=' splits";
  // "EMPTY=" is a valid empty value, whereas "NOVALUE" without '=' is a usage error.
  EXPECT_EQ(o.env[1].second, "");
  EXPECT_EQ(parse({"-j8"}).options.jobs, 8);
  // A repeated name keeps its first position and takes its last value: A=1, B=2, A=3 gives A=3,
  // then B=2.
  auto twice = parse({"--env", "A=1", "--env", "B=2", "--env", "A=3"}).options.env;
  EXPECT_EQ(twice, (std::vector<std::pair<std::string, std::string>>{{"A", "3"}, {"B", "2"}}));
}

TEST(Options, UsageErrorsNameTheProblem) {
  struct Row {
    std::vector<std::string> args;
    std::string error_has;
  } rows[] = {
      {{"--backend", "../elsewhere"}, "--backend must name a backend folder"},
      {{"--backend", ""}, "--backend must name a backend folder"},
      {{"--backend"}, "--backend needs a value"},
      {{"--only", "nosuchcheck"}, "no program named 'nosuchcheck'"},
      {{"--skip", ","}, "--skip needs program names"},
      {{"-j", "0"}, "-j wants a number"},
      {{"-j", "two"}, "-j wants a number"},
      {{"--repeat", "-1"}, "--repeat wants a number"},
      {{"--bench-runs", "3x"}, "--bench-runs wants a number"},
      {{"--cpus", "1-"}, "--cpus wants a list"},
      {{"--cpus", "3-1"}, "--cpus wants a list"},
      {{"--cpus", "0,,1"}, "--cpus wants a list"},
      {{"--env", "NOVALUE"}, "--env wants NAME=VALUE"},
      {{"--env", "=x"}, "--env wants NAME=VALUE"},
      {{"--compare=yes"}, "--compare takes no value"},
      {{"lockcheck"}, "unknown argument 'lockcheck'"},
      {{"--frobnicate"}, "unknown argument '--frobnicate'"},
  };
  for (const auto& row : rows) {
    auto p = parse_options(row.args);
    // The check looks for a fragment, so a message may say more around it. The failure text reads
    // args[0], so a row needs at least one argument.
    EXPECT_NE(p.error.find(row.error_has), std::string::npos)
        << row.args[0] << ": got '" << p.error << "'";
  }
}

TEST(Options, CpuListsExpandRanges) {
  EXPECT_EQ(parse_cpu_list("0"), (std::vector<int>{0}));
  EXPECT_EQ(parse_cpu_list("3-5"), (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(parse_cpu_list("1,4-5,9"), (std::vector<int>{1, 4, 5, 9}));
  // Empty text yields no list at all, not an empty list. A trailing comma is refused in the same
  // way, as its last item is empty.
  EXPECT_FALSE(parse_cpu_list(""));
  EXPECT_FALSE(parse_cpu_list("a"));
  EXPECT_FALSE(parse_cpu_list("-1"));
  EXPECT_FALSE(parse_cpu_list("1,"));
}

}  // namespace
}  // namespace loomcheck
