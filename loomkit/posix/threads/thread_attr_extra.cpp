// pthread_attr_{set,get}sigmask_np and pthread_attr_{set,get}affinity_np.

#include "posix/threads/thread_attr_extra.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/export.h"
#include "services/signals/masks.h"

namespace loomkit {

namespace {

ThreadAttrExtra* extra_with_room(ThreadAttr* a, std::size_t cpuset_size) {
  ThreadAttrExtra* old = a->extra;
  if (old && old->cpuset_size >= cpuset_size) return old;
  auto grown = static_cast<ThreadAttrExtra*>(std::realloc(old, sizeof(ThreadAttrExtra) + cpuset_size));
  if (!grown) return nullptr;
  if (!old) *grown = ThreadAttrExtra{};
  a->extra = grown;
  return grown;
}

// The kernel's sigset, as glibc's sigset_t begins with it: 64 bits, bit n-1
// for signal n.
std::uint64_t bits_of(const sigset_t* set) {
  std::uint64_t bits;
  std::memcpy(&bits, set, sizeof bits);
  return bits;
}

}  // namespace

void free_attr_extra(ThreadAttr* a) {
  std::free(a->extra);
  a->extra = nullptr;
}

int copy_attr_extra(ThreadAttr* to, const ThreadAttr* from) {
  to->extra = nullptr;
  if (!from->extra) return 0;
  std::size_t size = sizeof(ThreadAttrExtra) + from->extra->cpuset_size;
  auto copy = static_cast<ThreadAttrExtra*>(std::malloc(size));
  if (!copy) return ENOMEM;
  std::memcpy(copy, from->extra, size);
  to->extra = copy;
  return 0;
}

bool attr_sigmask(const ThreadAttr* a, std::uint64_t* bits) {
  if (!a || !a->extra || !a->extra->has_sigmask) return false;
  *bits = blockable(a->extra->sigmask);
  return true;
}

int apply_attr_affinity(const ThreadAttr* a) {
  if (!a || !a->extra || !a->extra->cpuset_size) return 0;
  // Every loomkit thread runs on the one kernel thread: its affinity is
  // theirs (see affinity.cpp).
  auto set = reinterpret_cast<const cpu_set_t*>(a->extra->cpuset);
  return sched_setaffinity(0, a->extra->cpuset_size, set) == 0 ? 0 : errno;
}

}  // namespace loomkit

using namespace loomkit;

extern "C" {

// Null clears the mask: the new thread then takes its creator's.
LOOMKIT_EXPORT int pthread_attr_setsigmask_np(pthread_attr_t* attr, const sigset_t* mask) noexcept {
  ThreadAttr* a = as_attr(attr);
  if (!mask) {
    if (a->extra) a->extra->has_sigmask = false;
    return 0;
  }
  ThreadAttrExtra* e = extra_with_room(a, 0);
  if (!e) return ENOMEM;
  e->has_sigmask = true;
  e->sigmask = bits_of(mask) & ~loomkit_signals();  // kept as given otherwise, as the host keeps it
  return 0;
}

LOOMKIT_EXPORT int pthread_attr_getsigmask_np(const pthread_attr_t* attr, sigset_t* mask) noexcept {
  const ThreadAttr* a = as_attr(attr);
  sigemptyset(mask);
  if (!a->extra || !a->extra->has_sigmask) return PTHREAD_ATTR_NO_SIGMASK_NP;
  std::memcpy(mask, &a->extra->sigmask, sizeof a->extra->sigmask);
  return 0;
}

// An empty size clears the affinity. The set is checked when a thread is
// created with it, as the host's library does.
LOOMKIT_EXPORT int pthread_attr_setaffinity_np(pthread_attr_t* attr, size_t size,
                                               const cpu_set_t* set) noexcept {
  ThreadAttr* a = as_attr(attr);
  if (size == 0) {
    if (a->extra) a->extra->cpuset_size = 0;
    return 0;
  }
  ThreadAttrExtra* e = extra_with_room(a, size);
  if (!e) return ENOMEM;
  std::memcpy(e->cpuset, set, size);
  e->cpuset_size = size;
  return 0;
}

// With no affinity set, every processor. EINVAL when the set holds a
// processor beyond what `size` can show.
LOOMKIT_EXPORT int pthread_attr_getaffinity_np(const pthread_attr_t* attr, size_t size,
                                               cpu_set_t* set) noexcept {
  const ThreadAttr* a = as_attr(attr);
  auto out = reinterpret_cast<unsigned char*>(set);
  if (!a->extra || !a->extra->cpuset_size) {
    std::memset(out, 0xff, size);
    return 0;
  }
  const ThreadAttrExtra* e = a->extra;
  for (std::size_t i = size; i < e->cpuset_size; ++i)
    if (e->cpuset[i]) return EINVAL;
  std::size_t n = size < e->cpuset_size ? size : e->cpuset_size;
  std::memcpy(out, e->cpuset, n);
  std::memset(out + n, 0, size - n);
  return 0;
}

}  // extern "C"
