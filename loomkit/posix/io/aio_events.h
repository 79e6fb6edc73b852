// Waiting for a kernel AIO context's completions (io_getevents) while the
// other threads run. See aio_events.cpp.
#pragma once

#include <linux/aio_abi.h>
#include <time.h>

namespace loomkit {

// io_getevents(ctx, min_nr, nr, events, timeout) for the running thread,
// parking only it: the kernel's result (a count, or -errno).
long wait_aio_events(aio_context_t ctx, long min_nr, long nr, io_event* events, const timespec* timeout);

}  // namespace loomkit
