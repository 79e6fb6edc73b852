// Memory for loomkit's own records and arrays, apart from the program's
// malloc. A program may bring a malloc of its own (a preloaded one, or one
// linked into it), and such a malloc calls into loomkit — pthread_key_create
// and pthread_setspecific for its per-thread caches, mutexes for its arenas —
// while it sets itself up or holds its own locks: a call back into it from
// there would set it up twice or wait for itself. And its locks are loomkit
// mutexes, which can make the caller wait: loomkit cannot wait where it
// switches threads (a first stack, an ended thread's memory taken back, the
// idle wait), and a table it is growing must not change under it while it
// waits.
#pragma once

#include <cstddef>

namespace loomkit {

// `bytes` of zeroed memory, or null when the system has none. Blocks are
// handed out in sizes of a power of two; `private_free` must be told the size
// that was asked for.
void* private_alloc(std::size_t bytes);
void private_free(void* p, std::size_t bytes);

// A block of `new_bytes` that starts with the first `old_bytes` of p, which
// is freed; null when the system has no memory (p is then kept).
void* private_resize(void* p, std::size_t old_bytes, std::size_t new_bytes);

// A stack of pointers in private memory. make_room() before each push
// (false when the system has no memory for more).
struct PointerStack {
  void** items = nullptr;
  std::size_t count = 0, capacity = 0;

  bool make_room();
  void push(void* p) { items[count++] = p; }
  void* pop() { return items[--count]; }
};

}  // namespace loomkit
