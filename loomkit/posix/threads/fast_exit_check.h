// The checked build's comparison of an exit that skips the walk
// (frame_cache.h) with what the unwinder would do over the same frames. In
// any other build the call is empty and costs nothing.
#pragma once

#include <cstdint>

namespace loomkit {

#if defined(LOOMKIT_CHECKED)
// Called by pthread_exit when nothing_to_unwind(ip, sp, fp, low, high)
// said yes, before it ends the thread. Walks the stack with the unwinder
// and ends the process through fatal, naming the frame's pc, at the first
// frame where the unwinder sees another frame than the cache, or would do
// something the fast exit skips: language-specific data, a personality
// routine to call, a signal frame, no entry at all, or not reaching the
// thread's entry where the cache does.
void check_fast_exit(std::uintptr_t ip, std::uintptr_t sp, std::uintptr_t fp, std::uintptr_t low,
                     std::uintptr_t high);
#else
inline void check_fast_exit(std::uintptr_t, std::uintptr_t, std::uintptr_t, std::uintptr_t,
                            std::uintptr_t) {}
#endif

}  // namespace loomkit
