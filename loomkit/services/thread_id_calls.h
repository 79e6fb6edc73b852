// System calls made through syscall() (services/futex.cpp) that name a
// thread by its id: gettid, tgkill, tkill, the sched_* calls, setpriority and
// getpriority. posix/threads/thread_ids.cpp serves them as it serves the
// calls of the same names, so that a loomkit thread's id (core/thread_ids.h)
// works there too.
#pragma once

namespace loomkit {

// True when `number` is one of them: *result is then what syscall() returns
// (-1 with errno set on failure).
bool serve_thread_id_call(long number, const long args[6], long* result);

}  // namespace loomkit
