// Text made safe for the machine-readable reports. Both escapers take any
// bytes: what is not valid UTF-8 becomes U+FFFD, so a program that wrote
// garbage still yields a file that parses.
#pragma once

#include <string>
#include <string_view>

namespace loomcheck {

// A JSON string literal, quotes included.
std::string json_string(std::string_view text);

// Text for an XML attribute value or element content (quotes escaped too).
// Characters that XML 1.0 does not allow at all (most control characters)
// are written as "\xNN" instead.
std::string xml_text(std::string_view text);

// The same for an attribute value, where a parser would turn a tab or a
// newline into a blank: those are written as character references.
std::string xml_attribute(std::string_view text);

}  // namespace loomcheck
