// Telling AddressSanitizer about loomkit's stacks: every switch between
// them, and which are in use. Compiles to nothing without AddressSanitizer.
//
// ASan wraps every pthread_create, so each loomkit thread gets a thread record
// of its own, found through a key (thread_keys.cpp), which follows `current`.
// What the kernel thread holds for all of them is the fake-stack cache (used
// with detect_stack_use_after_return). So a switch is announced to the leaving
// thread's record, naming that thread's own stack as the one to come back to:
// the record keeps its bounds and parks its fake stack; the arriving thread's
// record takes its own fake stack back.
#pragma once
#include <cstddef>
#include "core/stack_pool.h"
#include "core/thread.h"
#if defined(__SANITIZE_ADDRESS__)
#include <pthread.h>
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#define LOOMKIT_ASAN 1
#endif
namespace loomkit {
// Set from the announcement of a switch until the arriving thread has its
// signal mask (scheduler.cpp, resume): the announcements run ASan's code and
// the dynamic linker's, which a signal's wrapper would otherwise take for the
// program's, and run a handler on a thread that does not have its mask yet.
// Always false without AddressSanitizer, where that window holds only
// loomkit's own code.
extern volatile bool sanitizer_switch_in_flight;

// Before leaving `self`, while it is still `current`; `for_good` when self
// has ended. (ASan frees the fake stack then only if it still finds self's
// record; by then the key destructors have run, so the record is either torn
// down already, fake stack included, or no longer found: thread_keys.cpp.)
inline void sanitizer_leaving(Thread* self, bool for_good) {
#ifdef LOOMKIT_ASAN
  sanitizer_switch_in_flight = true;
  Stack own = self->stack;
  if (own.empty()) {  // the initial thread: the process stack, learned once
    static Stack process;
    if (process.empty()) {
      pthread_attr_t attr;
      void* bottom = nullptr;
      pthread_getattr_np(pthread_self(), &attr);
      pthread_attr_getstack(&attr, &bottom, &process.size);
      pthread_attr_destroy(&attr);
      process.base = static_cast<char*>(bottom);
    }
    own = process;
  }
  __sanitizer_start_switch_fiber(for_good ? nullptr : &self->sanitizer_fake_stack, own.base,
                                 own.size);
#else
  (void)self, (void)for_good;
#endif
}
// On arriving in `self`, once it is `current`. (A thread's first arrival
// comes before ASan has made its record; the call then does nothing.)
inline void sanitizer_arrived(Thread* self) {
#ifdef LOOMKIT_ASAN
  __sanitizer_finish_switch_fiber(self->sanitizer_fake_stack, nullptr, nullptr);
#else
  (void)self;
#endif
}

// Once the arriving thread is whole (its mask set, its signals delivered).
inline void sanitizer_switch_done() {
#ifdef LOOMKIT_ASAN
  sanitizer_switch_in_flight = false;
#endif
}

// LeakSanitizer scans the stack of the kernel thread's one running thread
// only; the stacks of the threads parked meanwhile, and the memory of
// thread-local storage blocks, are given to it as roots, so that what only
// they point to is not reported as leaked.
inline void sanitizer_region_in_use(void* base, std::size_t size) {
#ifdef LOOMKIT_ASAN
  __lsan_register_root_region(base, size);
#else
  (void)base, (void)size;
#endif
}
inline void sanitizer_region_unused(void* base, std::size_t size) {
#ifdef LOOMKIT_ASAN
  __lsan_unregister_root_region(base, size);
#else
  (void)base, (void)size;
#endif
}
inline void sanitizer_stack_in_use(const Stack& stack) { sanitizer_region_in_use(stack.base, stack.size); }
// A root region left registered while its memory waits in a pool: what that
// memory still points to would hide leaks, so it is cleared.
inline void sanitizer_forget_pointers_in(void* base, std::size_t size) {
#ifdef LOOMKIT_ASAN
  __builtin_memset(base, 0, size);
#else
  (void)base, (void)size;
#endif
}
// An ended thread's frames never returned, so their redzones are still
// poisoned: cleared before the stack serves another thread. `lowest` is
// where the thread's stack pointer last stood.
inline void sanitizer_stack_unused(const Stack& stack, const void* lowest) {
#ifdef LOOMKIT_ASAN
  sanitizer_region_unused(stack.base, stack.size);
  const char* from = static_cast<const char*>(lowest);
  if (from < stack.base || from > stack.top()) from = stack.base;
  __asan_unpoison_memory_region(from, static_cast<std::size_t>(stack.top() - from));
#else
  (void)stack, (void)lowest;
#endif
}
}  // namespace loomkit
