// Memory for loomkit's own small arrays that must not come from the
// program's malloc. A program may bring a malloc of its own (a preloaded
// one, or one linked into it), and such a malloc calls into loomkit —
// pthread_key_create and pthread_setspecific for its per-thread caches,
// mutexes for its arenas — while it sets itself up or holds its own locks:
// a call back into it from there would set it up twice or wait for itself.
#pragma once

#include <cstddef>

namespace loomkit {

// `bytes` of zeroed memory, or null when the system has none. Blocks are
// handed out in sizes of a power of two; `private_free` must be told the size
// that was asked for.
void* private_alloc(std::size_t bytes);
void private_free(void* p, std::size_t bytes);

}  // namespace loomkit
