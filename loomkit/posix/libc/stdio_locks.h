// The locks of streams taken with flockfile (stdio_locks.cpp).
#pragma once

#include <cstdio>

#include "core/thread.h"

namespace loomkit {

// The thread holding `stream` with flockfile, or null (for the deadlock
// report).
const Thread* stream_holder(const void* stream);

// In the child of a fork: every stream is free again, as the C library
// resets its own stream locks in the child of a threaded process.
void release_stream_locks_after_fork();

}  // namespace loomkit
