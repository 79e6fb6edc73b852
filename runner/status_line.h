// One line of progress on a terminal, redrawn in place, with finished
// lines printed above it. Shared by loomcheck's and loomkit-explore's live
// progress. Not thread-safe: its owner serialises the calls.
#pragma once

#include <cstdio>
#include <string>

namespace loomcheck {

class StatusLine {
 public:
  explicit StatusLine(std::FILE* out) : out_(out) {}
  // Replaces the line shown, cut to the terminal's width.
  void show(std::string line);
  // Removes it, so that what is printed next starts at the left margin.
  void clear();

 private:
  std::FILE* out_;
  bool drawn_ = false;
};

}  // namespace loomcheck
