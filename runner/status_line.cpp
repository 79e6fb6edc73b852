/*
 * Rewrites one terminal line in place; clear() writes nothing unless a line is showing.
 */
#include "status_line.h"

#include <sys/ioctl.h>

namespace loomcheck {

void StatusLine::show(std::string line) {
  winsize ws{};
  std::size_t width = ioctl(fileno(out_), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
  // Stays one column short, so 80 columns take 79 bytes without wrapping.
  if (line.size() >= width) line = line.substr(0, width - 1);
  std::fputs(("\r\033[K" + line).c_str(), out_);
  std::fflush(out_);
  drawn_ = true;
}

void StatusLine::clear() {
  if (drawn_) std::fputs("\r\033[K", out_);
  drawn_ = false;
}

}  // namespace loomcheck
