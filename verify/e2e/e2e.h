// Shared by the end-to-end tests: runs one program of the suite as a child
// process (loomkit::support::run_child) and takes its output apart.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"

namespace e2e {

using loomkit::support::ChildResult;
using namespace std::chrono_literals;

struct Launch {
  std::vector<std::string> args;
  // LOOMKIT_* settings for the child. Every setting not named here is
  // removed from the child's environment, so that a developer's own
  // settings never leak into a test.
  std::vector<std::pair<std::string, std::string>> env;
  std::chrono::milliseconds time_limit = 30s;
  std::optional<std::chrono::milliseconds> silence_limit;
  // Standard output on a terminal: printf lines then arrive as printed,
  // interleaved with raw writes in the order they happened.
  bool terminal = false;
  const char* backend = "loomkit";
};

// Names a parameterised case after the `name` member of its parameter.
struct ParamName {
  template <class P>
  std::string operator()(const ::testing::TestParamInfo<P>& p) const {
    return p.param.name;
  }
};

// The path of a program of the suite, built for one backend.
std::string program(const char* backend, const std::string& name);

ChildResult run(const std::string& name, const Launch& how = {});

// Shorthand for the common case: a run with failpoints.
ChildResult run_with_failpoints(const std::string& name, const std::string& failpoints,
                                std::vector<std::string> args = {});

// Passes when the child exited by itself with `status`; otherwise says how it
// ended and what it printed.
::testing::AssertionResult exited_with(const ChildResult& r, int status);

// The text split after each newline; a last piece without one is kept.
std::vector<std::string> lines(const std::string& text);

// Joins lines that each carry their own "\n".
std::string text(const std::vector<std::string>& lines);

// A counter from the "loomkit stats:" line that LOOMKIT_STATS=1 prints.
std::optional<long long> stat(const ChildResult& r, const std::string& name);

// How a run ended, in a few words, for messages and recordings.
std::string how_it_ended(const ChildResult& r);

// Seconds since the child started, as a double.
double seconds(std::chrono::milliseconds t);

// When each byte of standard output arrived (the arrival of the piece that
// carried it).
std::vector<std::pair<char, double>> byte_arrivals(const ChildResult& r);

// Records what a program did on the host's threads library: as test
// properties (in the XML report) and on standard output, for the log.
void record_host_run(const std::string& name, const ChildResult& r);

}  // namespace e2e
