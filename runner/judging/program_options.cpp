/*
 * Finds a numeric option by scanning the whole argument list, so a later value replaces an earlier
 * one.
 */
#include "program_options.h"

#include <climits>

namespace loomcheck {

int atoi_like(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + (text[i] - '0');
    // Clamping at each digit keeps v from overflowing, however long the text; negated, the clamped
    // value is exactly INT_MIN.
    if (v > INT_MAX) v = INT_MAX + 1LL;  // saturate; such counts are not run
  }
  return static_cast<int>(negative ? -v : (v > INT_MAX ? INT_MAX : v));
}

std::optional<int> option_value(const std::vector<std::string>& argv, char letter) {
  std::optional<int> value;
  const std::string flag = std::string("-") + letter;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--") break;
    // A bare flag at the end matches neither branch and leaves the value as it was.
    if (a == flag && i + 1 < argv.size())
      value = atoi_like(argv[++i]);
    else if (a.size() > 2 && a.starts_with(flag))
      value = atoi_like(a.substr(2));
  }
  return value;
}

}  // namespace loomcheck
