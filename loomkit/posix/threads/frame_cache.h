// Frames an exit need not unwind.
//
// pthread_exit must run the cleanups of every frame between it and the
// thread's entry, and libgcc's unwinder finds them at about 150 ns a frame
// (a table lookup and an interpretation of the frame's unwind program).
// Most exits have nothing to clean up: their frames have no personality
// routine (no destructors, no catch) and no C cleanup buffer is
// registered. This cache remembers, per return address, that the frame
// holding it has no personality and how to step from it to its caller; an
// exit whose whole chain of return addresses up to the entry is in the
// cache, read back from its stack, ends the thread without unwinding.
//
// Only what the unwinder itself observed goes in: a slow walk reports each
// frame it passes (learn_frame), and a frame is kept only when its own
// unwind program, read here, leads from what the walk saw in it to exactly
// what the walk saw in its caller. The reader follows the canonical frame
// address as the stack or frame pointer plus an offset, the caller's frame
// pointer saved in the frame, and the return address just below the CFA;
// a frame with anything else (a personality, a signal frame, an
// augmentation or instruction it has not met, expressions, other rules for
// the stack pointer or the return address) is never kept. The checked
// build compares every exit that skips the walk with what the unwinder
// would do (fast_exit_check.h).
#pragma once

#include <cstdint>

namespace loomkit {

// The most frames a chain the cache knows may have, the entry's included.
constexpr int max_known_frames = 32;

// Whether every frame from the one that `ip` returns into (its stack
// pointer is `sp`: the canonical frame address of the function that
// returns to `ip`; its frame pointer register holds `fp`) up to the
// thread's entry is known to have nothing to clean up. Reads the stack
// [low, high) only.
bool nothing_to_unwind(std::uintptr_t ip, std::uintptr_t sp, std::uintptr_t fp,
                       std::uintptr_t low, std::uintptr_t high);

#if defined(LOOMKIT_CHECKED)
// One frame of a chain as nothing_to_unwind steps through it.
struct KnownFrame {
  std::uintptr_t ip, sp, fp;
};
// The frames nothing_to_unwind follows from the same arguments, innermost
// first and the entry's last, and how many; 0 when it would say false.
int known_chain(std::uintptr_t ip, std::uintptr_t sp, std::uintptr_t fp, std::uintptr_t low,
                std::uintptr_t high, KnownFrame (&chain)[max_known_frames]);
#endif

// A slow walk's frames, innermost first, from the frame the walk started
// in: each frame's return address, stack pointer (what the unwinder calls
// its context's CFA), frame pointer register and whether it has
// language-specific data. begin_learning() starts a walk's record;
// learn_frame() adds a frame; learned_entry() keeps what was confirmed once
// the walk reached the thread's entry frame.
void begin_learning();
void learn_frame(std::uintptr_t ip, std::uintptr_t sp, std::uintptr_t fp, bool has_lsda);
void learned_entry(std::uintptr_t ip, std::uintptr_t sp, std::uintptr_t fp);

}  // namespace loomkit
