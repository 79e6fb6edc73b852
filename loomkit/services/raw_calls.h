// System calls that code outside loomkit and the C library makes with its
// own syscall instruction (libgomp's futex waits, for one): the kernel traps
// them, and loomkit serves the futex calls for the running thread, as its
// syscall() does. See raw_calls.cpp.
#pragma once

namespace loomkit {

// Turns the trap on, if the kernel has syscall user dispatch. At start,
// before the signal masks are set.
void start_raw_calls();

// In a fork's child, which the kernel gave no dispatch: on again.
void restart_raw_calls_after_fork();

// Whether the kernel traps raw calls now.
bool raw_calls_trapped();

}  // namespace loomkit
