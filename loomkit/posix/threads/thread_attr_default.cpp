// The default attributes of new threads: pthread_getattr_default_np and
// pthread_setattr_default_np. pthread_create takes them for null attributes,
// and an attribute object's unset stack size is theirs.

#include <pthread.h>

#include <cerrno>

#include "base/export.h"
#include "base/settings.h"
#include "posix/threads/thread_attr.h"
#include "posix/threads/thread_attr_extra.h"

namespace loomkit {

const ThreadAttr* default_thread_attr = nullptr;

namespace {
bool has_default = false;
ThreadAttr default_attr;
}  // namespace

}  // namespace loomkit

using namespace loomkit;

extern "C" {

LOOMKIT_EXPORT int pthread_getattr_default_np(pthread_attr_t* attr) noexcept {
  pthread_attr_init(attr);
  ThreadAttr* a = as_attr(attr);
  if (!has_default) {
    // What null attributes give: the creator's scheduling.
    a->inherit = PTHREAD_INHERIT_SCHED;
    a->stack_size = default_stack_size();
    return 0;
  }
  *a = default_attr;
  if (!a->stack_size) a->stack_size = default_stack_size();
  return copy_attr_extra(a, &default_attr);
}

// Every setting of `attr` becomes the default, except that a stack size of
// 0 keeps the one there was. A stack address cannot be a default.
LOOMKIT_EXPORT int pthread_setattr_default_np(const pthread_attr_t* attr) noexcept {
  const ThreadAttr* a = as_attr(attr);
  if (a->has_stack) return EINVAL;
  ThreadAttr next = *a;
  if (int r = copy_attr_extra(&next, a)) return r;
  if (!next.stack_size) next.stack_size = default_stack_size();
  if (has_default) free_attr_extra(&default_attr);
  default_attr = next;
  has_default = true;
  default_thread_attr = &default_attr;
  return 0;
}

}  // extern "C"
