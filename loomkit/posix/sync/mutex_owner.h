// What each kind does when its owner locks it again, or another thread
// unlocks it: the same rule for every way through a mutex.
#pragma once

#include <cerrno>
#include <cstdint>

#include "posix/sync/mutex_layout.h"

namespace loomkit {

// Whether a relock by the owner, or an unlock by another thread, is refused.
inline bool checks_owner(int kind) { return kind != kind_normal; }

// The kind's answer to a relock by the owner: EDEADLK, or for a recursive
// mutex 0 (counted) or EAGAIN (at its limit). -1 for the normal kind, which
// waits for itself.
inline int relock_by_owner(Mutex* m) {
  if (m->kind == kind_recursive) {
    if (m->depth == UINT32_MAX) return EAGAIN;
    ++m->depth;
    return 0;
  }
  return checks_owner(m->kind) ? EDEADLK : -1;
}

}  // namespace loomkit
