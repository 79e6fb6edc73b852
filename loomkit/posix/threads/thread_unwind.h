// Ending a thread by unwinding its stack, as pthread_exit and cancellation
// do: C++ destructors and cleanup handlers of every frame run on the way.
#pragma once

namespace loomkit {

// Unwinds the current thread's stack, running cleanups, then ends it with
// `result`. Falls back to ending it at once if the stack cannot be unwound.
[[noreturn]] void unwind_and_exit(void* result);

}  // namespace loomkit
