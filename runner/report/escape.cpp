/*
 * Escapes arbitrary bytes for JSON and XML. Both escapers walk the text by code point: the decoder
 * advances the index and substitutes U+FFFD for bad input, a switch replaces the characters
 * special to the format, and the rest is encoded back to UTF-8. The two XML entry points share one
 * routine and differ only in how tabs and newlines are written.
 */
#include "escape.h"

#include <cstdint>
#include <cstdio>

namespace loomcheck {

namespace {

constexpr char32_t replacement = 0xFFFD;

// Decodes one UTF-8 sequence at text[i], advancing i; invalid or overlong
// sequences and surrogates give U+FFFD and consume one byte.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b = byte(i);
  if (b < 0x80) return ++i, b;
  int extra;
  // C0 and C1 could only begin overlong forms, and F5 upwards would exceed U+10FFFF, so none of
  // them counts as a lead byte.
  if (b >= 0xC2 && b <= 0xDF)
    extra = 1;
  else if (b >= 0xE0 && b <= 0xEF)
    extra = 2;
  else if (b >= 0xF0 && b <= 0xF4)
    extra = 3;
  else
    return ++i, replacement;
  // The last byte needed is at i + extra; a sequence cut off by the end of the text is refused
  // before anything past it is read.
  if (i + static_cast<std::size_t>(extra) >= text.size()) return ++i, replacement;
  // Keeps the payload bits of the lead byte: five, four or three for one, two or three further
  // bytes. E2 82 AC gives 2, then 0x82, then 0x20AC.
  char32_t cp = b & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    unsigned char c = byte(i + static_cast<std::size_t>(k));
    if ((c & 0xC0) != 0x80) return ++i, replacement;
    cp = (cp << 6) | (c & 0x3F);
  }
  // The smallest code point that needs each length; anything lower is an overlong form.
  static constexpr char32_t least[] = {0, 0x80, 0x800, 0x10000};
  if (cp < least[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return ++i, replacement;
  i += static_cast<std::size_t>(extra) + 1;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string json_string(std::string_view text) {
  std::string out = "\"";
  // No increment here, because next_code_point moves i by at least one byte.
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = next_code_point(text, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          char buf[16];  // room for any unsigned, so nothing is ever cut
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
          out += buf;
        } else {
          append_utf8(out, cp);
        }
    }
  }
  return out + "\"";
}

namespace {
std::string xml_escaped(std::string_view text, bool attribute) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = next_code_point(text, i);
    switch (cp) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case '\t': out += attribute ? "&#9;" : "\t"; break;
      case '\n': out += attribute ? "&#10;" : "\n"; break;
      // Written as a reference in element content too, since an XML parser turns a raw carriage
      // return into a newline.
      case '\r': out += "&#13;"; break;
      default:
        if ((cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || cp == 0xFFFE ||
            cp == 0xFFFF) {
          // An escape byte, 0x1B, comes out as the four visible characters \x1b.
          char buf[16];  // room for any unsigned, so nothing is ever cut
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
          out += buf;
        } else {
          append_utf8(out, cp);
        }
    }
  }
  return out;
}

}  // namespace

std::string xml_text(std::string_view text) { return xml_escaped(text, false); }
std::string xml_attribute(std::string_view text) { return xml_escaped(text, true); }

}  // namespace loomcheck
