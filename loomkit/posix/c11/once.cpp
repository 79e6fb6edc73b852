// C11 call_once: pthread_once on the host's once_flag, which has its layout.

#include <threads.h>

#include "base/export.h"
#include "posix/libc/internal_calls.h"

static_assert(sizeof(once_flag) == sizeof(pthread_once_t));

extern "C" LOOMKIT_EXPORT void call_once(once_flag* flag, void (*routine)(void)) {
  loomkit_pthread_once(reinterpret_cast<pthread_once_t*>(flag), routine);
}
