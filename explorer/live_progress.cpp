/*
 * Shows how far an exploration has come, as a status line on a terminal and as separate lines
 * elsewhere. finished arrives from worker threads and tick from the calling thread, so lock_
 * guards the counters, the clock marks and the output together.
 */
#include "live_progress.h"

namespace explore {

using Clock = std::chrono::steady_clock;

LiveProgress::LiveProgress(std::FILE* out, bool terminal, long runs)
    : out_(out), terminal_(terminal), runs_(runs), start_(Clock::now()), last_plain_(start_),
      line_(out) {}

void LiveProgress::counting() {
  std::lock_guard<std::mutex> g(lock_);
  if (terminal_)
    line_.show("counting the scheduling points ...");
  else
    std::fputs("counting the scheduling points\n", out_);
  std::fflush(out_);
  // Restarts the clock so that the time spent counting does not lower the runs per second shown.
  start_ = last_plain_ = Clock::now();
}

// Call with lock_ held: it reads the counters without locking, and a std::mutex must not be locked
// twice by one thread.
std::string LiveProgress::summary_locked() const {
  double s = std::chrono::duration<double>(Clock::now() - start_).count();
  char buf[128];
  std::snprintf(buf, sizeof buf, "%zu/%ld runs, %zu failed, %.0f runs/s", done_, runs_, failed_,
                s > 0 ? static_cast<double>(done_) / s : 0.0);
  return buf;
}

void LiveProgress::finished(const RunRecord& r, std::size_t done, std::size_t failed) {
  std::lock_guard<std::mutex> g(lock_);
  done_ = done;
  failed_ = failed;
  if (!r.result.passed()) {
    line_.clear();
    std::fprintf(out_, "run %ld failed: %s: %s\n", r.index + 1, r.schedule.c_str(),
                 r.result.judgement.reason.c_str());
  }
  if (terminal_) line_.show(summary_locked());
  std::fflush(out_);
}

void LiveProgress::tick() {
  std::lock_guard<std::mutex> g(lock_);
  if (terminal_) {
    line_.show(summary_locked());
  } else if (Clock::now() - last_plain_ >= std::chrono::seconds(1)) {
    // Ticks come every 250 ms, so about one in four prints here.
    last_plain_ = Clock::now();
    std::fprintf(out_, "%s\n", summary_locked().c_str());
    std::fflush(out_);
  }
}

void LiveProgress::done() {
  std::lock_guard<std::mutex> g(lock_);
  line_.clear();
  std::fflush(out_);
}

}  // namespace explore
