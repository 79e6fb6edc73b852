/*
 * Turns a program name and a Launch into a child process, then reads the ChildResult that comes
 * back. Both run functions end in one call to run_child, and the other helpers work only on the
 * captured result or on plain text, so they can be called in any order after a run. No state is
 * kept between calls.
 */
#include "e2e.h"

#include <cstdio>
#include <iostream>
#include <sstream>

namespace e2e {

namespace {

// A setting missing from this list would reach the child from the developer's environment, because
// run() unsets only these names.
const char* const kSettings[] = {"LOOMKIT_FAILPOINTS", "LOOMKIT_QUANTUM_US", "LOOMKIT_STATS",
                                 "LOOMKIT_MAX_THREADS", "LOOMKIT_STACK_SIZE"};

// Keeps the head and the tail, half of `most` each: 1000 bytes at the default 600 become 300 + 300
// around a note of 400 left out. The note comes on top of `most`.
std::string shorten(const std::string& s, size_t most = 600) {
  if (s.size() <= most) return s;
  return s.substr(0, most / 2) + "\n[... " + std::to_string(s.size() - most) + " bytes ...]\n" +
         s.substr(s.size() - most / 2);
}

}  // namespace

std::string program(const char* backend, const std::string& name) {
  return std::string(LOOMKIT_SUITE_DIR) + "/" + backend + "/" + name;
}

ChildResult run(const std::string& name, const Launch& how) {
  loomkit::support::ChildSpec spec;
  spec.argv.push_back(program(how.backend, name));
  spec.argv.insert(spec.argv.end(), how.args.begin(), how.args.end());
  spec.env = how.env;
  for (const char* s : kSettings) {
    bool given = false;
    // key is a std::string, so this compares the characters, not the pointers.
    for (const auto& [key, value] : how.env) given = given || key == s;
    if (!given) spec.unset_env.emplace_back(s);
  }
  spec.time_limit = how.time_limit;
  spec.silence_limit = how.silence_limit;
  spec.stdout_terminal = how.terminal;
  return loomkit::support::run_child(spec);
}

ChildResult run_with_failpoints(const std::string& name, const std::string& failpoints,
                                std::vector<std::string> args) {
  Launch how;
  how.args = std::move(args);
  how.env = {{"LOOMKIT_FAILPOINTS", failpoints}};
  return run(name, how);
}

// The order of the tests matters: a limit is named before the exit status or signal that the child
// ended with.
std::string how_it_ended(const ChildResult& r) {
  std::ostringstream s;
  if (r.start_failed)
    s << "could not start: " << r.err;
  else if (r.timed_out)
    s << "ended by the time limit";
  else if (r.went_silent)
    s << "ended after going silent";
  else if (r.exited)
    s << "exit status " << r.exit_status;
  else
    s << "signal " << r.signal;
  s << " after " << r.elapsed.count() << " ms";
  return s.str();
}

::testing::AssertionResult exited_with(const ChildResult& r, int status) {
  if (r.exited && r.exit_status == status && !r.timed_out && !r.went_silent)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "expected exit status " << status << ", got: " << how_it_ended(r)
         << "\n--- stdout:\n" << shorten(r.out) << "\n--- stderr:\n" << shorten(r.err);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    // "a\nb" gives "a\n" and "b"; an empty text gives no lines at all.
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

std::string text(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l;
  return out;
}

std::optional<long long> stat(const ChildResult& r, const std::string& name) {
  size_t line = r.err.find("loomkit stats:");
  if (line == std::string::npos) return std::nullopt;
  // The leading space stops a name from matching the tail of a longer one. The + 2 below skips
  // that space and the '='; stoll then stops at the first non-digit, and throws if no number
  // follows.
  size_t at = r.err.find(" " + name + "=", line);
  if (at == std::string::npos) return std::nullopt;
  return std::stoll(r.err.substr(at + name.size() + 2));
}

double seconds(std::chrono::milliseconds t) { return static_cast<double>(t.count()) / 1000.0; }

// Bytes of one piece share its time, so gaps within a piece read as zero.
std::vector<std::pair<char, double>> byte_arrivals(const ChildResult& r) {
  std::vector<std::pair<char, double>> out;
  for (const auto& [when, piece] : r.out_timeline)
    for (char c : piece) out.emplace_back(c, seconds(when));
  return out;
}

void record_host_run(const std::string& name, const ChildResult& r) {
  ::testing::Test::RecordProperty(name + "_ended", how_it_ended(r));
  ::testing::Test::RecordProperty(name + "_stdout", shorten(r.out, 2000));
  ::testing::Test::RecordProperty(name + "_stderr", shorten(r.err, 2000));
  std::cout << "[host] " << name << ": " << how_it_ended(r) << "\n[host] stdout:\n"
            << shorten(r.out, 2000) << "\n[host] stderr:\n" << shorten(r.err, 2000) << std::endl;
}

}  // namespace e2e
