// Futex waits and wakes served by loomkit: for syscall(SYS_futex, ...) and
// for the futex calls programs make with their own syscall instruction
// (raw_calls.cpp). See futex.cpp.
#pragma once

#include <time.h>

#include <climits>
#include <cstdint>

namespace loomkit {

// The result of an operation loomkit leaves to the kernel.
inline constexpr long futex_not_served = LONG_MIN;

// Serves FUTEX_WAIT, FUTEX_WAIT_BITSET, FUTEX_WAKE and FUTEX_WAKE_BITSET for
// the running thread, as the kernel would: the kernel's result (a count, 0,
// or -errno), or futex_not_served for any other operation. In the program's
// context, or below the raw-call gate.
long serve_futex(std::uint32_t* addr, int op, std::uint32_t value, const timespec* timeout,
                 std::uint32_t bitset);

}  // namespace loomkit
