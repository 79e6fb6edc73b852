// A thread's scheduling policy and priority, read and changed while it
// lives, and the range of priorities of each policy (priority.h).
//
// Where a changed thread goes among the threads of its new level: behind
// them after pthread_setschedparam (even when nothing changed); after
// pthread_setschedprio, behind them when raised, ahead of them when lowered,
// where it was when unchanged. That holds for the running thread too: one
// that puts itself behind its equals lets them run first.

#include <pthread.h>
#include <sched.h>

#include <cerrno>

#include "base/export.h"
#include "core/priority.h"
#include "core/registry.h"
#include "core/scheduler.h"

using namespace loomkit;

namespace {

int change(pthread_t handle, int policy, int priority, bool only_priority) {
  Thread* t = find_thread(handle);
  if (!t) return ESRCH;
  if (only_priority) policy = t->policy;
  if (!known_policy(policy) || !valid_priority(policy, priority)) return EINVAL;
  bool raised = priority > t->base_priority;
  bool unchanged = priority == t->base_priority && policy == t->policy;
  bool to_back = !only_priority || raised;
  t->policy = policy;
  t->base_priority = static_cast<std::uint8_t>(priority);
  if (only_priority && unchanged) return 0;
  update_priority(t, to_back ? Requeue::at_back : Requeue::by_direction);
  if (t == current && to_back && !run_queue.empty() && run_queue.top() >= t->priority) {
    yield_current();  // behind its equals
    return 0;
  }
  safe_point();  // a thread that now outranks the caller runs first
  return 0;
}

}  // namespace

extern "C" {

LOOMKIT_EXPORT int pthread_getschedparam(pthread_t handle, int* policy, struct sched_param* param) noexcept {
  Thread* t = find_thread(handle);
  if (!t) return ESRCH;
  *policy = t->policy;
  *param = {};
  param->sched_priority = t->base_priority;
  return 0;
}

LOOMKIT_EXPORT int pthread_setschedparam(pthread_t handle, int policy,
                                         const struct sched_param* param) noexcept {
  return change(handle, policy, param->sched_priority, false);
}

LOOMKIT_EXPORT int pthread_setschedprio(pthread_t handle, int priority) noexcept {
  return change(handle, 0, priority, true);
}

// The host's ranges (the kernel's), and SCHED_IO's, which only loomkit knows.
LOOMKIT_EXPORT int sched_get_priority_min(int policy) noexcept {
  if (!known_policy(policy)) return errno = EINVAL, -1;
  return min_priority(policy);
}

LOOMKIT_EXPORT int sched_get_priority_max(int policy) noexcept {
  if (!known_policy(policy)) return errno = EINVAL, -1;
  return max_priority(policy);
}

}  // extern "C"
