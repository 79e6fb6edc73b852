// The parts of a thread attribute object that do not fit inside the host's
// pthread_attr_t: a signal mask for the new thread and a processor affinity.
// They live in a block of their own, as the host's library keeps them, that
// pthread_attr_destroy frees.
#pragma once

#include <cstddef>
#include <cstdint>

#include "posix/threads/thread_attr_layout.h"

namespace loomkit {

struct ThreadAttrExtra {
  bool has_sigmask;
  std::uint64_t sigmask;    // bit n-1: signal n
  std::size_t cpuset_size;  // 0: no affinity set
  unsigned char cpuset[];
};

void free_attr_extra(ThreadAttr* a);

// A copy of `from`'s extra part for `to`, which must have none: 0, or ENOMEM.
int copy_attr_extra(ThreadAttr* to, const ThreadAttr* from);

// For pthread_create, when a->extra is set: the mask the new thread starts
// with, when the attributes set one.
bool attr_sigmask(const ThreadAttr* a, std::uint64_t* bits);

// For pthread_create, when a->extra is set: gives the kernel thread the
// affinity the attributes set, if any. 0, or the error the kernel gave.
int apply_attr_affinity(const ThreadAttr* a);

}  // namespace loomkit
