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

// Whether stacks for `count` more threads (of this guard size) could still
// be mapped without running out of the kernel's memory mappings
// (vm.max_map_count), counting the stacks the pool already holds. Lets
// creation fail cleanly with EAGAIN instead of the thread's first run
// failing later.
bool room_for_stacks(std::size_t count, std::size_t guard);

// Reads the kernel's mapping limit (once, at start).
void start_stack_pool();

// True when `addr` falls in the guard page of `stack`.
bool in_guard(const Stack& stack, const void* addr);

std::size_t page_size();

}  // namespace loomkit
