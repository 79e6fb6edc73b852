#include "thread_attr.h"

#include <cerrno>
#include <climits>
#include <cstdint>

#include "export.h"
#include "loomkit.h"
#include "settings.h"
#include "stack_pool.h"

using namespace loomkit;

namespace {
// The host's policies, plus SCHED_IO.
bool known_policy(int policy) {
  switch (policy) {
    case SCHED_OTHER:
    case SCHED_FIFO:
    case SCHED_RR:
    case SCHED_BATCH:
    case SCHED_IDLE:
    case SCHED_IO:
      return true;
    default:
      return false;
  }
}
}  // namespace

extern "C" {

LOOMKIT_EXPORT int pthread_attr_init(pthread_attr_t* attr) noexcept {
  ThreadAttr* a = as_attr(attr);
  *a = ThreadAttr{};
  a->stack_size = settings().stack_size;
  a->guard_size = page_size();
  a->has_guard_size = 1;
  a->detach_state = PTHREAD_CREATE_JOINABLE;
  a->policy = SCHED_OTHER;
  // The policy set in the attributes is the one the thread gets.
  a->inherit = PTHREAD_EXPLICIT_SCHED;
  a->scope = PTHREAD_SCOPE_SYSTEM;
  return 0;
}

LOOMKIT_EXPORT int pthread_attr_destroy(pthread_attr_t*) noexcept { return 0; }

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
  *size = s ? s : settings().stack_size;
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
  std::size_t bytes = a->stack_size ? a->stack_size : settings().stack_size;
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
  as_attr(attr)->policy = policy;
  return 0;
}

LOOMKIT_EXPORT int pthread_attr_getschedpolicy(const pthread_attr_t* attr, int* policy) noexcept {
  *policy = as_attr(attr)->policy;
  return 0;
}

LOOMKIT_EXPORT int pthread_attr_setinheritsched(pthread_attr_t* attr, int inherit) noexcept {
  if (inherit != PTHREAD_INHERIT_SCHED && inherit != PTHREAD_EXPLICIT_SCHED) return EINVAL;
  as_attr(attr)->inherit = inherit;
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

LOOMKIT_EXPORT int pthread_attr_setschedparam(pthread_attr_t* attr, const struct sched_param* p) noexcept {
  // loomkit models no priorities: only 0 is accepted.
  if (p->sched_priority != 0) return EINVAL;
  as_attr(attr)->priority = 0;
  return 0;
}

LOOMKIT_EXPORT int pthread_attr_getschedparam(const pthread_attr_t* attr, struct sched_param* p) noexcept {
  p->sched_priority = as_attr(attr)->priority;
  return 0;
}

}  // extern "C"
