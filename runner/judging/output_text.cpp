/*
 * Cuts captured output into lines, finds when a byte arrived, and renders text for one-line
 * reasons. The standard error filter and the last-line reader both build on split_lines.
 */
#include "output_text.h"

#include <cstdio>

namespace loomcheck {

Lines split_lines(std::string_view text) {
  Lines l;
  std::size_t start = 0;
  // "a\nb" gives two lines and sets the flag; "a\n" gives one, since start then equals the size;
  // empty text gives none.
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      l.lines.emplace_back(text.substr(start));
      l.last_unterminated = true;
      break;
    }
    l.lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return l;
}

std::string quoted(std::string_view text, std::size_t max) {
  std::string q = "\"";
  std::size_t shown = 0;
  for (char c : text) {
    // Counts input characters, so escapes can make the result longer than max.
    if (shown >= max) {
      q += "...";
      break;
    }
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters.
    unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '\n': q += "\\n"; break;
      case '\t': q += "\\t"; break;
      case '\r': q += "\\r"; break;
      case '"': q += "\\\""; break;
      case '\\': q += "\\\\"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02x", u);
          q += hex;
        } else {
          q += c;
        }
    }
    ++shown;
  }
  return q + "\"";
}

std::optional<double> arrival_seconds(const support::ChildResult& r, std::size_t offset) {
  std::size_t end = 0;
  for (const auto& [at, piece] : r.out_timeline) {
    end += piece.size();
    // All bytes of a piece share its time. With pieces of 5 and 3 bytes, offset 5 belongs to the
    // second.
    if (offset < end) return static_cast<double>(at.count()) / 1000.0;
  }
  return std::nullopt;
}

std::string seconds_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s", s);
  return buf;
}

std::vector<std::string> unexpected_stderr_lines(std::string_view err) {
  std::vector<std::string> out;
  for (auto& line : split_lines(err).lines)
    if (!line.starts_with("loomkit stats: ")) out.push_back(std::move(line));
  return out;
}

std::string last_line_quoted(std::string_view text) {
  auto lines = split_lines(text).lines;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (!it->empty()) {
      // Keep the end of a long line: for a stream of letters the latest
      // ones say most.
      std::string_view l = *it;
      // substr(1) drops the quote that the prefix already supplies.
      if (l.size() > 60) return "\"..." + quoted(l.substr(l.size() - 60), 60).substr(1);
      return quoted(l);
    }
  return "\"\"";
}

}  // namespace loomcheck
