// Guards of function-local statics (the C++ ABI's __cxa_guard_*).
//
// libstdc++'s own guards wait for a concurrent initialisation in the kernel
// (a futex). Under loomkit the initialising thread may be preempted inside
// the initialiser, and a second thread waiting in the kernel would then stall
// every thread for good. These park the second thread instead. The guard
// word is laid out as libstdc++ lays it out (done bit in the first byte, then
// a pending bit), so guards touched by either implementation agree.

#include "base/export.h"
#include "core/scheduler.h"

using namespace loomkit;

namespace {

constexpr int done_bit = 1;
constexpr int pending_bit = 1 << 8;
ThreadQueue guard_waiters;

int* word(void* guard) { return static_cast<int*>(guard); }

}  // namespace

extern "C" {

LOOMKIT_EXPORT int __cxa_guard_acquire(void* guard) {
  int* w = word(guard);
  for (;;) {
    if (__atomic_load_n(w, __ATOMIC_ACQUIRE) & done_bit) return 0;
    if (!(*w & pending_bit)) {
      *w = pending_bit;
      return 1;  // the caller runs the initialiser
    }
    park(&guard_waiters, WaitKind::other, guard);
  }
}

LOOMKIT_EXPORT void __cxa_guard_release(void* guard) {
  __atomic_store_n(word(guard), done_bit, __ATOMIC_RELEASE);
  unpark_all_waiting_on(guard_waiters, guard);
}

LOOMKIT_EXPORT void __cxa_guard_abort(void* guard) {
  *word(guard) = 0;
  unpark_all_waiting_on(guard_waiters, guard);
}

}  // extern "C"
