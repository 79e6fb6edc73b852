// Thread names: pthread_setname_np and pthread_getname_np, on the name kept
// in the thread's control block.

#include <pthread.h>

#include <cerrno>
#include <cstring>

#include "base/export.h"
#include "core/registry.h"

using namespace loomkit;

extern "C" {

LOOMKIT_EXPORT int pthread_setname_np(pthread_t handle, const char* name) noexcept {
  Thread* t = find_thread(handle);
  if (!t) return ESRCH;
  std::size_t len = std::strlen(name);
  if (len >= sizeof t->name) return ERANGE;
  std::memcpy(t->name, name, len + 1);
  return 0;
}

LOOMKIT_EXPORT int pthread_getname_np(pthread_t handle, char* buf, size_t size) noexcept {
  Thread* t = find_thread(handle);
  if (!t) return ESRCH;
  std::size_t len = std::strlen(t->name);
  if (size < len + 1) return ERANGE;
  std::memcpy(buf, t->name, len + 1);
  return 0;
}

}  // extern "C"
