#include "posix/threads/thread_attr.h"

#include <cerrno>
#include <climits>
#include <cstdint>

#include "base/export.h"
#include "base/settings.h"
#include "core/priority.h"
#include "core/stack_pool.h"
#include "core/thread.h"
#include "loomkit.h"
#include "posix/threads/thread_attr_extra.h"

using namespace loomkit;

namespace loomkit {

// Scheduling comes from the creator unless the attributes say otherwise:
// inheritsched is PTHREAD_INHERIT_SCHED in a fresh attribute object, as on
// the host, and setting a policy on an object whose inheritsched was never
// chosen makes it PTHREAD_EXPLICIT_SCHED, so that the policy takes effect.
//
// With explicit scheduling the thread gets the attributes' policy, and their
// priority if one was set (it must lie in the policy's range). A priority
// never set is the creator's own, or 0 for a policy without priorities. A
// SCHED_FIFO or SCHED_RR policy whose priority was never set, chosen by a
// creator without real-time priority, has no priority in its range to take:
// the thread then stays at its creator's level (0) and takes only the
// policy's rule for time slices (SCHED_FIFO: none). It thus neither
// outranks its creator nor is outranked by it: threads made with
// pthread_attr_init and pthread_attr_setschedpolicy(SCHED_FIFO) alone take
// turns with their creator as with one another, never time-sliced.
int scheduling_of_new_thread(const ThreadAttr* a, const Thread* creator, int* policy,
                             unsigned* priority) {
  if (!a || a->inherit != PTHREAD_EXPLICIT_SCHED) {
    *policy = creator->policy;
    *priority = creator->base_priority;
    return 0;
  }
  *policy = a->policy;
  if (a->has_priority) {
    if (!valid_priority(a->policy, a->priority)) return EINVAL;
    *priority = static_cast<unsigned>(a->priority);
    return 0;
  }
  int inherited = creator->base_priority;
  bool keeps_creators_level = realtime_policy(a->policy) && inherited < realtime_min;
  *priority = valid_priority(a->policy, inherited) || keeps_creators_level ? inherited : 0;
  return 0;
}

}  // namespace loomkit

extern "C" {

LOOMKIT_EXPORT int pthread_attr_init(pthread_attr_t* attr) noexcept {
  ThreadAttr* a = as_attr(attr);
  *a = ThreadAttr{};  // stack size 0: the default, whatever it is when the thread is made
  a->guard_size = page_size();
  a->has_guard_size = 1;
  a->detach_state = PTHREAD_CREATE_JOINABLE;
  a->policy = SCHED_OTHER;
  a->inherit = PTHREAD_INHERIT_SCHED;
  a->scope = PTHREAD_SCOPE_SYSTEM;
  return 0;
}

LOOMKIT_EXPORT int pthread_attr_destroy(pthread_attr_t* attr) noexcept {
  free_attr_extra(as_attr(attr));
  return 0;
}

LOOMKIT_EXPORT int pthread_attr_setdetachstate(pthread_attr_t* attr, int state) noexcept {
  if (state != PTHREAD_CREATE_JOINABLE && state != PTHREAD_CREATE_DETACHED) return EINVAL;
  as_attr(attr)->detach_state = state;
  return 0;
}

LOOMKIT_EXPORT int pthread_attr_getdetachstate(const pthread_attr_t* attr, int* state) noexcept {
  *state = as_attr(attr)->detach_state;
  return 0;
}

LOOMKIT_EXPORT int pthread_attr_setstacksize(pthread_attr_t* attr, size_t size) noexcept {
  if (size < static_cast<size_t>(PTHREAD_STACK_MIN)) return EINVAL;
  as_attr(attr)->stack_size = size;
  return 0;
}

LOOMKIT_EXPORT int pthread_attr_getstacksize(const pthread_attr_t* attr, size_t* size) noexcept {
  std::size_t s = as_attr(attr)->stack_size;
  *size = s ? s : default_stack_size();
  return 0;
}

LOOMKIT_EXPORT int pthread_attr_setguardsize(pthread_attr_t* attr, size_t size) noexcept {
  ThreadAttr* a = as_attr(attr);
  a->guard_size = size;
  a->has_guard_size = 1;
  return 0;
}

LOOMKIT_EXPORT int pthread_attr_getguardsize(const pthread_attr_t* attr, size_t* size) noexcept {
  const ThreadAttr* a = as_attr(attr);
  *size = a->has_guard_size ? a->guard_size : page_size();
  return 0;
}

LOOMKIT_EXPORT int pthread_attr_getstack(const pthread_attr_t* attr, void** addr, size_t* size) noexcept {
  const ThreadAttr* a = as_attr(attr);
  std::size_t bytes = a->stack_size ? a->stack_size : default_stack_size();
  // As the C library computes it: the top less the size, whenever set since.
  *addr = a->stack_top ? reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(a->stack_top) - bytes) : nullptr;
  *size = bytes;
  return 0;
}

// Any address is taken, aligned or not, as the C library takes it: the
// thread's stack pointer starts aligned below the top. A range that would
// reach address 0 is refused when the thread is created.
LOOMKIT_EXPORT int pthread_attr_setstack(pthread_attr_t* attr, void* addr, size_t size) noexcept {
  if (size < static_cast<size_t>(PTHREAD_STACK_MIN)) return EINVAL;
  ThreadAttr* a = as_attr(attr);
  a->stack_top = reinterpret_cast<char*>(reinterpret_cast<std::uintptr_t>(addr) + size);
  a->stack_size = size;
  a->has_stack = 1;
  return 0;
}

// The older form gives the top of the stack (stacks grow down here), with
// the stack size set apart, or the default.
LOOMKIT_EXPORT int pthread_attr_setstackaddr(pthread_attr_t* attr, void* addr) noexcept {
  ThreadAttr* a = as_attr(attr);
  a->stack_top = static_cast<char*>(addr);
  a->has_stack = 1;
  return 0;
}

LOOMKIT_EXPORT int pthread_attr_getstackaddr(const pthread_attr_t* attr, void** addr) noexcept {
  *addr = as_attr(attr)->stack_top;
  return 0;
}

LOOMKIT_EXPORT int pthread_attr_setschedpolicy(pthread_attr_t* attr, int policy) noexcept {
  if (!known_policy(policy)) return EINVAL;
  ThreadAttr* a = as_attr(attr);
  a->policy = policy;
  if (!a->inherit_chosen) a->inherit = PTHREAD_EXPLICIT_SCHED;
  return 0;
}

LOOMKIT_EXPORT int pthread_attr_getschedpolicy(const pthread_attr_t* attr, int* policy) noexcept {
  *policy = as_attr(attr)->policy;
  return 0;
}

LOOMKIT_EXPORT int pthread_attr_setinheritsched(pthread_attr_t* attr, int inherit) noexcept {
  if (inherit != PTHREAD_INHERIT_SCHED && inherit != PTHREAD_EXPLICIT_SCHED) return EINVAL;
  as_attr(attr)->inherit = inherit;
  as_attr(attr)->inherit_chosen = 1;
  return 0;
}

LOOMKIT_EXPORT int pthread_attr_getinheritsched(const pthread_attr_t* attr, int* inherit) noexcept {
  *inherit = as_attr(attr)->inherit;
  return 0;
}

LOOMKIT_EXPORT int pthread_attr_setscope(pthread_attr_t* attr, int scope) noexcept {
  if (scope == PTHREAD_SCOPE_SYSTEM) return as_attr(attr)->scope = scope, 0;
  return scope == PTHREAD_SCOPE_PROCESS ? ENOTSUP : EINVAL;
}

LOOMKIT_EXPORT int pthread_attr_getscope(const pthread_attr_t* attr, int* scope) noexcept {
  *scope = as_attr(attr)->scope;
  return 0;
}

// The priority must suit the policy already set, as on the host.
LOOMKIT_EXPORT int pthread_attr_setschedparam(pthread_attr_t* attr, const struct sched_param* p) noexcept {
  ThreadAttr* a = as_attr(attr);
  if (!valid_priority(a->policy, p->sched_priority)) return EINVAL;
  a->priority = p->sched_priority;
  a->has_priority = 1;
  return 0;
}

LOOMKIT_EXPORT int pthread_attr_getschedparam(const pthread_attr_t* attr, struct sched_param* p) noexcept {
  const ThreadAttr* a = as_attr(attr);
  *p = {};
  p->sched_priority = a->has_priority ? a->priority : 0;
  return 0;
}

}  // extern "C"
