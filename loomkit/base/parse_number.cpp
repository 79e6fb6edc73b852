/*
 * Strict parsers that take a whole text or refuse it, and write `out` only on success; parse_size
 * splits off the unit and leaves the digits to parse_uint.
 */
#include "base/parse_number.h"

namespace loomkit {

bool parse_uint(const char* text, std::uint64_t max, std::uint64_t& out) {
  if (!text || !*text) return false;
  std::uint64_t v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    unsigned d = static_cast<unsigned>(*p - '0');
    // Tested before multiplying, so v cannot overflow. With max 4095, "4096" reaches v = 409, d =
    // 6, and 409 > 408 refuses it.
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

bool parse_size(const char* text, std::size_t& out) {
  if (!text || !*text) return false;
  char digits[32];
  std::size_t n = 0;
  while (text[n] >= '0' && text[n] <= '9') {
    if (n + 1 >= sizeof digits) return false;
    digits[n] = text[n];
    ++n;
  }
  digits[n] = 0;
  std::uint64_t unit = 1;
  const char* suffix = text + n;
  if (*suffix == 'k' || *suffix == 'K')
    unit = 1024, ++suffix;
  else if (*suffix == 'm' || *suffix == 'M')
    unit = 1024 * 1024, ++suffix;
  if (*suffix) return false;
  std::uint64_t v;
  // Dividing the limit by the unit keeps v * unit within 2^40. "k" alone fails here, its digits
  // being empty.
  if (!parse_uint(digits, (std::uint64_t{1} << 40) / unit, v)) return false;
  out = static_cast<std::size_t>(v * unit);
  return true;
}

}  // namespace loomkit
