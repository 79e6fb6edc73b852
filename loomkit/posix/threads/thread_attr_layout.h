// How loomkit keeps a thread attribute object inside the host's
// pthread_attr_t.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

namespace loomkit {

struct ThreadAttrExtra;  // thread_attr_extra.h

// All-zero bytes (an attribute object never initialised) mean: default stack
// and guard, joinable, scheduling inherited from the creator.
struct ThreadAttr {
  std::size_t stack_size;  // 0: the default (LOOMKIT_STACK_SIZE)
  std::size_t guard_size;  // meaningful when has_guard_size
  std::int32_t detach_state;
  std::int32_t policy;
  std::int32_t inherit;
  std::int32_t scope;
  std::int32_t priority;   // meaningful when has_priority
  std::uint8_t has_guard_size;
  // A stack the caller provides (pthread_attr_setstack, setstackaddr): the
  // byte above its highest, with stack_size bytes below. pthread_getattr_np
  // reports a thread's stack in stack_top too, but only those two calls set
  // has_stack: a thread created from reported attributes gets a stack of
  // its own instead of running on another's.
  std::uint8_t has_stack;
  std::uint8_t has_priority;    // pthread_attr_setschedparam was called
  std::uint8_t inherit_chosen;  // pthread_attr_setinheritsched was called
  char* stack_top;
  ThreadAttrExtra* extra;  // signal mask and affinity, when set; owned
};

static_assert(sizeof(ThreadAttr) <= sizeof(pthread_attr_t));
static_assert(alignof(ThreadAttr) <= alignof(pthread_attr_t));

inline ThreadAttr* as_attr(pthread_attr_t* a) { return reinterpret_cast<ThreadAttr*>(a); }
inline const ThreadAttr* as_attr(const pthread_attr_t* a) {
  return reinterpret_cast<const ThreadAttr*>(a);
}

}  // namespace loomkit
