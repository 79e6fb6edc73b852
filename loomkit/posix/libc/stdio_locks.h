// The locks of streams: flockfile's, and the one a stdio call takes for its
// length when it may switch (stdio_locks.cpp).
#pragma once

#include <cstddef>
#include <cstdio>

#include "core/thread.h"

namespace loomkit {

// How many streams some thread holds now: while none is, a stdio call that
// does not switch needs no lock (nothing else runs during it).
extern std::size_t held_streams;

// The running thread takes `stream`, parking while another thread holds it;
// recursive. unlock_stream undoes one lock_stream (or a successful
// try_lock_stream) and hands the stream to its first waiter at the last.
void lock_stream(FILE* stream);
bool try_lock_stream(FILE* stream);
void unlock_stream(FILE* stream);

// After fclose by the running thread, which holds `stream`: its lock goes
// (however often taken), to its first waiter if any.
void drop_stream(FILE* stream);

// The thread holding `stream` with flockfile, or null (for the deadlock
// report).
const Thread* stream_holder(const void* stream);

// In the child of a fork: every stream is free again, as the C library
// resets its own stream locks in the child of a threaded process.
void release_stream_locks_after_fork();

}  // namespace loomkit
