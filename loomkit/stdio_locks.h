// The locks of streams taken with flockfile (stdio_locks.cpp).
#pragma once

#include <cstdio>

#include "thread.h"

namespace loomkit {

// The thread holding `stream` with flockfile, or null (for the deadlock
// report).
const Thread* stream_holder(const void* stream);

}  // namespace loomkit
