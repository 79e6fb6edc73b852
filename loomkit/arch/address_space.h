// Where the user address space ends.
#pragma once

#include <cstdint>

#if !defined(__x86_64__)
#error "a port provides its user address space's end here"
#endif

namespace loomkit {

// 47-bit user addresses: four-level page tables (a five-level kernel still
// maps nothing above this for a process that does not ask).
inline constexpr std::uintptr_t user_space_end = 0x7ffffffff000;

}  // namespace loomkit
