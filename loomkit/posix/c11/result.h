// C11 threads report failures as thrd_* codes rather than errno values.
#pragma once

#include <threads.h>

#include <cerrno>

namespace loomkit {

// The code a C11 call returns for the result of the POSIX call under it.
inline int c11_result(int error) {
  switch (error) {
    case 0: return thrd_success;
    case ENOMEM: return thrd_nomem;
    case ETIMEDOUT: return thrd_timedout;
    case EBUSY: return thrd_busy;
    default: return thrd_error;
  }
}

}  // namespace loomkit
