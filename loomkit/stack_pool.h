// Thread stacks: mmap'd on demand, each with a guard page below it, and
// recycled through a pool once their thread has ended and been switched off.
#pragma once

#include <cstddef>

namespace loomkit {

struct Stack {
  char* base = nullptr;    // lowest usable byte; the guard lies just below
  std::size_t size = 0;    // usable bytes
  std::size_t guard = 0;   // bytes of guard below base
  bool empty() const { return base == nullptr; }
  char* top() const { return base + size; }
};

// Returns a stack of at least `size` usable bytes, or an empty Stack when the
// memory cannot be had.
Stack acquire_stack(std::size_t size, std::size_t guard);
void release_stack(Stack stack);

// True when `addr` falls in the guard page of `stack`.
bool in_guard(const Stack& stack, const void* addr);

std::size_t page_size();

}  // namespace loomkit
