// The numbers of loomkit's settings. Each returns false on a malformed text.
#pragma once

#include <cstddef>
#include <cstdint>

namespace loomkit {

// Decimal digits only, at most `max`.
bool parse_uint(const char* text, std::uint64_t max, std::uint64_t& out);
// Decimal digits with an optional k or m (binary units), below 2^40 bytes.
bool parse_size(const char* text, std::size_t& out);

}  // namespace loomkit
