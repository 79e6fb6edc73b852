// System calls that wait in the kernel with no way for loomkit to park the
// caller instead (System V semaphores and message queues), so that the whole
// process waits. The kernel ends these waits with EINTR when any handler
// runs, SA_RESTART or not; loomkit's tick would end them every quantum while
// another thread is ready. Nothing else can run meanwhile anyway, so the tick
// is held off for the length of the call (the program's own signals still
// interrupt it, as on the host).

#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/syscall.h>

#include <cerrno>

#include "arch/raw_syscall.h"
#include "base/export.h"
#include "base/next_definition.h"
#include "core/scheduler.h"
#include "services/signals/masks.h"

using namespace loomkit;

namespace {

// Blocks loomkit's tick for its lifetime (a tick that falls due meanwhile
// comes when it ends).
struct TickHeldOff {
  TickHeldOff() {
    std::uint64_t tick = tick_bit();
    raw_syscall(SYS_rt_sigprocmask, SIG_BLOCK, &tick, nullptr, sizeof tick);
  }
  ~TickHeldOff() {
    int saved = errno;
    std::uint64_t tick = tick_bit();
    raw_syscall(SYS_rt_sigprocmask, SIG_UNBLOCK, &tick, nullptr, sizeof tick);
    errno = saved;
  }
};

// A call that cannot wait (IPC_NOWAIT) needs no holding off.
bool may_wait(int flags) { return !(flags & IPC_NOWAIT); }

}  // namespace

extern "C" {

LOOMKIT_EXPORT int semop(int id, struct sembuf* ops, size_t n) {
  static auto real = next_definition<int (*)(int, sembuf*, size_t)>("semop");
  ensure_started();
  TickHeldOff held;
  return real(id, ops, n);
}

LOOMKIT_EXPORT int semtimedop(int id, struct sembuf* ops, size_t n, const struct timespec* timeout) {
  static auto real = next_definition<int (*)(int, sembuf*, size_t, const timespec*)>("semtimedop");
  ensure_started();
  TickHeldOff held;
  return real(id, ops, n, timeout);
}

LOOMKIT_EXPORT ssize_t msgrcv(int id, void* msg, size_t size, long type, int flags) {
  static auto real = next_definition<ssize_t (*)(int, void*, size_t, long, int)>("msgrcv");
  ensure_started();
  if (!may_wait(flags)) return real(id, msg, size, type, flags);
  TickHeldOff held;
  return real(id, msg, size, type, flags);
}

LOOMKIT_EXPORT int msgsnd(int id, const void* msg, size_t size, int flags) {
  static auto real = next_definition<int (*)(int, const void*, size_t, int)>("msgsnd");
  ensure_started();
  if (!may_wait(flags)) return real(id, msg, size, flags);
  TickHeldOff held;
  return real(id, msg, size, flags);
}

}  // extern "C"
