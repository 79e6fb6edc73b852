// Progress while the runs go on. On a terminal: one line redrawn in place
// (runs done, failures, runs per second), with a line above it for each
// failure. Elsewhere: a plain line at most once a second, and one for each
// failure.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>

#include "exploration.h"
#include "status_line.h"

namespace explore {

class LiveProgress : public Progress {
 public:
  LiveProgress(std::FILE* out, bool terminal, long runs);
  void counting() override;
  void finished(const RunRecord& r, std::size_t done, std::size_t failed) override;
  void tick() override;
  void done() override;

 private:
  std::string summary_locked() const;

  std::FILE* out_;
  bool terminal_;
  long runs_;
  std::size_t done_ = 0, failed_ = 0;
  std::chrono::steady_clock::time_point start_, last_plain_;
  std::mutex lock_;
  loomcheck::StatusLine line_;
};

}  // namespace explore
