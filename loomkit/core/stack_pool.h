// Thread stacks: carved many to a mapping, each with its guard below it
// (installed inside the mapping; where the kernel cannot, a guarded stack
// has a mapping of its own), recycled through a pool of bounded size, and
// the stacks that programs provide themselves, which loomkit only runs on.
#pragma once

#include <cstddef>

namespace loomkit {

struct StackMapping;  // one mapping of the pool's (stack_pool.cpp)

struct Stack {
  char* base = nullptr;    // lowest usable byte; the guard lies just below
  std::size_t size = 0;    // usable bytes
  std::size_t guard = 0;   // bytes of loomkit's guard below base
  StackMapping* mapping = nullptr;  // where the pool took it from; null: the caller's memory
  unsigned valgrind_id = 0;         // its registration, in a build for Valgrind
  bool empty() const { return base == nullptr; }
  // Memory the program provided (pthread_attr_setstack): never pooled or unmapped.
  bool provided() const { return base != nullptr && mapping == nullptr; }
  char* top() const { return base + size; }
};

// Creation's side of a thread's stack. While nothing could refuse the
// mapping later, the stack is only promised: counted against the budgets
// (the kernel's memory mappings, vm.max_map_count, and the address space),
// so that the thread's first run can have it, and `*now` stays empty. While
// a resource limit could refuse a mapping (see mappings_may_be_refused), the
// stack is taken at once, into `*now`. False when neither can be done:
// creation then fails with EAGAIN instead of the thread's first run failing.
bool promise_stack(std::size_t size, std::size_t guard, Stack* now);

// The first run's side: the stack promised at creation. Empty only when the
// system refuses memory the budgets had counted on (a limit lowered from
// outside the process, or a change of the kernel's overcommit policy).
Stack take_promised_stack(std::size_t size, std::size_t guard);

// A promise whose thread will never run (it did not survive a fork).
void forget_promised_stack(std::size_t size, std::size_t guard);

// A stack the program provides, `size` bytes from `base`.
Stack provided_stack(char* base, std::size_t size);

// A stack whose thread has ended and been switched off. The pool keeps it
// for reuse within its bound and unmaps what lies beyond; a provided stack
// goes back to its owner untouched.
void release_stack(Stack stack);

// Whether a resource limit could refuse a stack's mapping: an address-space
// or data-size limit, or the kernel's strict overcommit accounting. Read at
// start and again whenever the program changes its limits.
bool mappings_may_be_refused();
void refresh_mapping_limits();

// Reads the kernel's mapping limit and overcommit policy (once, at start).
void start_stack_pool();

// True when `addr` falls in the guard page of `stack`.
bool in_guard(const Stack& stack, const void* addr);

std::size_t page_size();

}  // namespace loomkit
