/*
 * Tracks which programs are running and turns each start and end into output. A start adds an
 * entry with its time; an end removes it and prints one result line. On a terminal the status line
 * is cleared before that print and redrawn after it, under one mutex, so the two do not mix.
 */
#include "live_status.h"

#include "report/text_table.h"

namespace loomcheck {

using Clock = std::chrono::steady_clock;

LiveStatus::LiveStatus(std::FILE* out, bool terminal, std::size_t expected_runs)
    : out_(out), terminal_(terminal), expected_(expected_runs), line_(out) {}

void LiveStatus::started(const Program& p, const std::string& backend) {
  std::lock_guard<std::mutex> g(lock_);
  // The key is the bare name for loomkit and name@backend otherwise; finished must build the same
  // key to find the entry.
  running_.emplace(p.name + (backend == "loomkit" ? "" : "@" + backend), Clock::now());
  if (terminal_) redraw_locked();
}

void LiveStatus::finished(const Program& p, const std::string& backend, const Attempt& a) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = running_.find(p.name + (backend == "loomkit" ? "" : "@" + backend));
  // Erasing by iterator drops one entry; erasing by key would drop every running round of that
  // program.
  if (it != running_.end()) running_.erase(it);
  ++finished_;
  if (terminal_) clear_locked();
  std::string note = a.judgement.reason;
  if (a.judgement.figure) note = a.judgement.figure->report_line;
  std::fprintf(out_, "[%2zu/%zu] %-15s %-8s %-14s %6.2f s%s%s\n", finished_, expected_,
               p.name.c_str(), backend.c_str(), verdict_cell(a.judgement).c_str(),
               static_cast<double>(a.time.count()) / 1000.0, note.empty() ? "" : "  ",
               note.c_str());
  if (terminal_) redraw_locked();
  std::fflush(out_);
}

void LiveStatus::tick() {
  if (!terminal_) return;
  std::lock_guard<std::mutex> g(lock_);
  redraw_locked();
}

void LiveStatus::done() {
  std::lock_guard<std::mutex> g(lock_);
  if (terminal_) clear_locked();
  std::fflush(out_);
}

void LiveStatus::clear_locked() { line_.clear(); }

// The caller must hold lock_, since running_ is walked here.
void LiveStatus::redraw_locked() {
  std::string line = "running:";
  auto now = Clock::now();
  for (const auto& [name, since] : running_) {
    char buf[96];
    std::snprintf(buf, sizeof buf, " %s %.0fs", name.c_str(),
                  std::chrono::duration<double>(now - since).count());
    line += buf;
  }
  line += "  (" + std::to_string(finished_) + "/" + std::to_string(expected_) + " done)";
  line_.show(std::move(line));
}

}  // namespace loomcheck
