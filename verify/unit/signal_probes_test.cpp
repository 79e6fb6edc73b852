// Runs every signal probe (signal_probes_*.cpp) as a child process with a time
// limit, built against loomkit and against the host's threads library: the
// same program must come out the same on both. This driver itself runs on
// the host's threads library.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"

namespace {

using namespace std::chrono_literals;
using loomkit::support::ChildSpec;
using loomkit::support::run_child;

struct ProbeRun {
  std::string binary;
  std::string name;
  int dies_by;  // 0: exits 0 and prints "ok"
  bool both_tls;  // also run with each LOOMKIT_TLS
  std::vector<std::pair<std::string, std::string>> env;
};

class ProbeTest : public testing::Test {
 public:
  explicit ProbeTest(ProbeRun run) : run_(std::move(run)) {}
  void TestBody() override {
    ChildSpec spec;
    spec.argv = {run_.binary, run_.name};
    spec.env = run_.env;
    spec.time_limit = 20s;
    const auto r = run_child(spec);
    ASSERT_FALSE(r.start_failed) << r.err;
    ASSERT_FALSE(r.timed_out) << run_.name << " did not end within " << spec.time_limit.count()
                              << " ms\n" << r.out << r.err;
    if (run_.dies_by) {
      EXPECT_FALSE(r.exited) << "exit status " << r.exit_status << "\n" << r.out << r.err;
      EXPECT_EQ(r.signal, run_.dies_by) << r.out << r.err;
    } else {
      ASSERT_TRUE(r.exited) << "ended by signal " << r.signal << "\n" << r.out << r.err;
      EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
      EXPECT_EQ(r.out, "ok\n") << r.err;
    }
  }

 private:
  ProbeRun run_;
};

// Asks the probe program for its probes: one "name dies_by both_tls" line
// each.
std::vector<ProbeRun> probes_of(const std::string& binary,
                                const std::vector<std::pair<std::string, std::string>>& env) {
  ChildSpec spec;
  spec.argv = {binary, "--list"};
  spec.time_limit = 10s;
  const auto r = run_child(spec);
  std::vector<ProbeRun> runs;
  std::istringstream lines(r.out);
  std::string name;
  int dies_by, both_tls;
  while (lines >> name >> dies_by >> both_tls) runs.push_back({binary, name, dies_by, both_tls != 0, env});
  return runs;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // loomkit with each back end of its I/O engine (whose waits signals end).
  struct Backend {
    const char* name;
    const char* binary;
    std::vector<std::pair<std::string, std::string>> env;
  };
  const Backend backends[] = {{"Loomkit", PROBES_LOOMKIT, {{"LOOMKIT_IO", "uring"}}},
                              {"LoomkitPoll", PROBES_LOOMKIT, {{"LOOMKIT_IO", "poll"}}},
                              {"Host", PROBES_NATIVE, {}}};
  auto add = [](const std::string& suite, const ProbeRun& run) {
    testing::RegisterTest(suite.c_str(), run.name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                          [run]() -> testing::Test* { return new ProbeTest(run); });
  };
  for (const auto& [backend, binary, env] : backends) {
    std::string suite = std::string("SignalProbe/") + backend;
    for (const ProbeRun& run : probes_of(binary, env)) {
      add(suite, run);
      // Probes whose threads switch inside handlers: with each way errno and
      // the runtimes' state travel.
      if (!run.both_tls || binary != std::string(PROBES_LOOMKIT)) continue;
      for (const char* tls : {"own", "shared"}) {
        ProbeRun with = run;
        with.env.emplace_back("LOOMKIT_TLS", tls);
        add(suite + "Tls" + (tls[0] == 'o' ? "Own" : "Shared"), with);
      }
    }
  }
  return RUN_ALL_TESTS();
}
