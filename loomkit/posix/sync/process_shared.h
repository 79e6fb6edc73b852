// The pshared settings of attribute objects.
#pragma once

#include <pthread.h>

#include <cerrno>

namespace loomkit {

// 0 for PTHREAD_PROCESS_PRIVATE and PTHREAD_PROCESS_SHARED (the objects
// made with it: pshared_*.cpp), EINVAL for anything else.
inline int check_pshared(int shared) {
  return shared == PTHREAD_PROCESS_PRIVATE || shared == PTHREAD_PROCESS_SHARED ? 0 : EINVAL;
}

// Spin locks serve one process's threads: ENOTSUP for
// PTHREAD_PROCESS_SHARED.
inline int private_only(int shared) {
  if (int r = check_pshared(shared)) return r;
  return shared == PTHREAD_PROCESS_SHARED ? ENOTSUP : 0;
}

}  // namespace loomkit
