// System calls that code outside loomkit and the C library makes with its
// own syscall instruction (libgomp's futex waits, for one): the kernel traps
// them, and loomkit serves the futex calls for the running thread, as its
// syscall() does, and the calls that may block, as its functions of the same
// names do. See raw_calls.cpp.
#pragma once

#include <climits>

namespace loomkit {

// The result for a trapped call that loomkit leaves to the kernel.
inline constexpr long raw_call_not_served = LONG_MIN;

// Serves a trapped call that may block (read, poll, nanosleep, io_getevents,
// ...) for the running thread as loomkit's own function of the same name
// does, parking only that thread: the kernel's result (a value or -errno), or
// raw_call_not_served. Below the raw-call gate; defined with the calls, in
// posix/io/trapped_calls.cpp.
long serve_blocking_raw_call(long number, const long* args);
// Whether serve_blocking_raw_call knows the call (in signal context).
bool blocking_raw_call_known(long number);

// At start, before the signal masks are set: turns the trap on at once with
// LOOMKIT_RAW_CALLS=on, or when a library known to make raw futex calls
// (libgomp) is loaded; otherwise (auto) the tick watches for raw calls.
void start_raw_calls();

// After a dlopen (in the program's context: it walks the loaded objects):
// the trap goes on if a known library is loaded now.
void notice_loaded_objects();

// In a fork's child, which the kernel gave no dispatch: on again.
void restart_raw_calls_after_fork();

// Whether the kernel traps raw calls now.
bool raw_calls_trapped();

}  // namespace loomkit
