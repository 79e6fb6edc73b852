// loomkit's objects serve the threads of one process: the answer to every
// pshared setting.
#pragma once

#include <pthread.h>

#include <cerrno>

namespace loomkit {

// 0 for PTHREAD_PROCESS_PRIVATE, ENOTSUP for PTHREAD_PROCESS_SHARED, EINVAL
// for anything else.
inline int private_only(int shared) {
  if (shared == PTHREAD_PROCESS_PRIVATE) return 0;
  return shared == PTHREAD_PROCESS_SHARED ? ENOTSUP : EINVAL;
}

}  // namespace loomkit
