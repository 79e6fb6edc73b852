// Which instrumented accesses are scheduling points: those to an 8-byte
// granule that another thread touched last. A fixed table, indexed by a hash
// of the granule and tagged with it, keeps the last thread that touched
// each granule; a granule whose slot another one took counts as untouched.
// Everything here is off (one flag, read at start) unless the program runs
// under a loomkit schedule other than fifo.
#pragma once

#include <cstdint>

namespace loomkit_tsan {

// Reads LOOMKIT_SCHEDULE once; later calls do nothing.
void start();

extern bool points_on;

// A point when the granule of `address` was last touched by another thread.
void note_access(const void* address);

// The same for every granule of [address, address + size).
void note_range(const void* address, std::uintptr_t size);

// A point, whatever the memory (atomic operations, fences).
void sync_point();

}  // namespace loomkit_tsan
