// Processor affinity. Every loomkit thread runs on the process's one kernel
// thread, so a thread's affinity is that kernel thread's: what the kernel
// answers for it is the truth for each of them, and setting it for one
// thread sets it for all. The kernel checks the set, as for the host's
// threads (EINVAL when it holds no processor the thread may use).

#include <pthread.h>
#include <sched.h>

#include <cerrno>

#include "base/export.h"
#include "core/registry.h"
#include "core/scheduler.h"

using namespace loomkit;

namespace {
// A library's constructor may ask before loomkit's has run (libgomp sizes
// its spinning by the answer).
bool running_thread(pthread_t handle) {
  ensure_started();
  Thread* t = find_thread(handle);
  return t && t->state != ThreadState::ended;
}
}  // namespace

extern "C" {

LOOMKIT_EXPORT int pthread_setaffinity_np(pthread_t handle, size_t size, const cpu_set_t* set) noexcept {
  if (!running_thread(handle)) return ESRCH;
  return sched_setaffinity(0, size, set) == 0 ? 0 : errno;
}

LOOMKIT_EXPORT int pthread_getaffinity_np(pthread_t handle, size_t size, cpu_set_t* set) noexcept {
  if (!running_thread(handle)) return ESRCH;
  return sched_getaffinity(0, size, set) == 0 ? 0 : errno;
}

}  // extern "C"
