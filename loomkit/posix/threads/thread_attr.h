// What thread creation asks of an attribute object (its layout:
// thread_attr_layout.h).
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "base/settings.h"
#include "posix/threads/thread_attr_layout.h"

namespace loomkit {

struct Thread;

// The policy and base priority of a thread that `creator` creates with `a`
// (null: no attributes); EINVAL when the attributes ask for a priority
// outside the policy's range. See thread_attr.cpp for the rule.
int scheduling_of_new_thread(const ThreadAttr* a, const Thread* creator, int* policy,
                             unsigned* priority);
// pthread_create without its failpoint and its safe point: for loomkit's own
// threads (the notifier, and the threads of SIGEV_THREAD notifications). It
// may switch only where the program's malloc could anyway: a creation
// refused for want of memory lets the ready threads run once and tries
// again. Never in signal context. Returns 0 or an errno value.
int create_thread(pthread_t* handle, const pthread_attr_t* attr, void* (*start)(void*), void* arg);


}  // namespace loomkit

namespace loomkit {

// The attributes set with pthread_setattr_default_np, or null while none
// were: what pthread_create takes for null attributes (thread_attr_default.cpp).
extern const ThreadAttr* default_thread_attr;

// The stack size of a thread whose attributes name none.
inline std::size_t default_stack_size() {
  const ThreadAttr* d = default_thread_attr;
  return d && d->stack_size ? d->stack_size : settings().stack_size;
}

}  // namespace loomkit
