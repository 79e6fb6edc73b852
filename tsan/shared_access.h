// Which instrumented accesses are scheduling points: every access to an
// 8-byte granule that two threads have touched. A fixed table, indexed by a
// hash of the granule (with a few slots of probing) and tagged with it,
// keeps the first thread that touched each granule and whether another one
// has since; only in a table filled far beyond its probing does a granule
// take another's slot, which then starts again as untouched. (A point only where
// the last toucher differs would never come between one thread's load and
// store of a counter: the other thread could not have run in between.)
// Everything here is off (one flag, read at start) unless the program runs
// under a loomkit schedule other than fifo.
#pragma once

#include <cstdint>

namespace loomkit_tsan {

// Reads LOOMKIT_SCHEDULE once; later calls do nothing.
void start();

extern bool points_on;

// A point when the granule of `address` is shared.
void note_access(const void* address);

// The same for every granule of [address, address + size).
void note_range(const void* address, std::uintptr_t size);

// A point, whatever the memory (atomic operations, fences).
void sync_point();

}  // namespace loomkit_tsan
