// Progress while the suite runs. On a terminal: one status line, redrawn in
// place, naming the programs that run and for how long, with a line for
// each program as it ends. Elsewhere: just the line for each program.
#pragma once

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "status_line.h"
#include "suite_run.h"

namespace loomcheck {

class LiveStatus : public Progress {
 public:
  LiveStatus(std::FILE* out, bool terminal, std::size_t expected_runs);
  void started(const Program& p, const std::string& backend) override;
  void finished(const Program& p, const std::string& backend, const Attempt& a) override;
  void tick() override;
  void done() override;

 private:
  void redraw_locked();
  void clear_locked();

  std::FILE* out_;
  bool terminal_;
  std::size_t expected_, finished_ = 0;
  std::mutex lock_;
  std::multimap<std::string, std::chrono::steady_clock::time_point> running_;
  StatusLine line_;
};

}  // namespace loomcheck
