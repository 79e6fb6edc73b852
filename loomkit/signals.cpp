// Signal masks per loomkit thread, and pthread_kill.
//
// The kernel keeps one mask for the one kernel thread. Each loomkit thread
// has its own; a switch to a thread whose mask differs from the kernel's
// sets it (a system call only then). Until some thread changes its mask or
// is sent a signal, a switch costs one test of a flag. loomkit's tick signal is never blocked:
// a thread cannot opt out of preemption by blocking every signal.
//
// A signal sent to another thread with pthread_kill waits until that thread
// runs, and is then raised in it, so that its handler runs on the thread it
// was sent to.

#include "signals.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "export.h"
#include "registry.h"
#include "scheduler.h"

namespace loomkit {

bool signals_in_play = false;

namespace {

// The mask the kernel thread has now (bit n-1: signal n blocked).
std::uint64_t kernel_signal_mask = 0;

constexpr int max_signal = 64;

std::uint64_t bit(int signo) { return std::uint64_t{1} << (signo - 1); }

std::uint64_t to_bits(const sigset_t& set) {
  std::uint64_t bits = 0;
  for (int s = 1; s <= max_signal; ++s)
    if (sigismember(&set, s) == 1) bits |= bit(s);
  return bits;
}

sigset_t to_set(std::uint64_t bits) {
  sigset_t set;
  sigemptyset(&set);
  for (int s = 1; s <= max_signal; ++s)
    if (bits & bit(s)) sigaddset(&set, s);
  return set;
}

// Signals a thread may not block: loomkit's own tick, and the two the
// kernel never lets anyone block (a mask never reports them).
std::uint64_t unblockable() { return bit(SIGRTMIN + 6) | bit(SIGKILL) | bit(SIGSTOP); }

// The kernel's own sigset is these 64 bits; the system call is used
// directly, since sigprocmask is ours.
void set_kernel_mask(std::uint64_t bits) {
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &bits, nullptr, sizeof bits);
  kernel_signal_mask = bits;
}

}  // namespace

std::uint64_t loomkit_signals() { return bit(SIGRTMIN + 6); }

std::uint64_t blockable(std::uint64_t bits) { return bits & ~unblockable(); }

void start_signal_masks() {
  std::uint64_t bits = 0;
  syscall(SYS_rt_sigprocmask, SIG_BLOCK, nullptr, &bits, sizeof bits);
  initial_thread.signal_mask = bits & ~unblockable();
  set_kernel_mask(initial_thread.signal_mask);
}

void arrive_with_signals(Thread* t) {
  int saved = errno;
  if (t->signal_mask != kernel_signal_mask) set_kernel_mask(t->signal_mask);
  while (std::uint64_t pending = t->pending_signals & ~t->signal_mask) {
    int signo = __builtin_ctzll(pending) + 1;
    t->pending_signals &= ~bit(signo);
    if (!deliver_queued(t, signo)) raise(signo);
  }
  errno = saved;
}

}  // namespace loomkit

using namespace loomkit;

extern "C" {

LOOMKIT_EXPORT int pthread_sigmask(int how, const sigset_t* set, sigset_t* old) noexcept {
  Thread* self = current;
  if (old) *old = to_set(self->signal_mask);
  if (!set) return 0;
  std::uint64_t bits = to_bits(*set);
  switch (how) {
    case SIG_BLOCK: bits = self->signal_mask | bits; break;
    case SIG_UNBLOCK: bits = self->signal_mask & ~bits; break;
    case SIG_SETMASK: break;
    default: return EINVAL;
  }
  self->signal_mask = bits & ~unblockable();
  signals_in_play = true;
  set_kernel_mask(self->signal_mask);
  // Signals sent to us while blocked are due now if they were unblocked.
  if (self->pending_signals & ~self->signal_mask) arrive_with_signals(self);
  return 0;
}

// In a threaded process sigprocmask acts as pthread_sigmask does.
LOOMKIT_EXPORT int sigprocmask(int how, const sigset_t* set, sigset_t* old) noexcept {
  int r = pthread_sigmask(how, set, old);
  if (r == 0) return 0;
  errno = r;
  return -1;
}

LOOMKIT_EXPORT int pthread_kill(pthread_t handle, int signo) noexcept {
  Thread* t = find_thread(handle);
  if (!t || t->state == ThreadState::ended) return ESRCH;
  if (signo < 0 || signo > max_signal) return EINVAL;
  if (signo == 0) return 0;
  if (t == current) return raise(signo) == 0 ? 0 : errno;
  t->pending_signals |= bit(signo);
  signals_in_play = true;
  return 0;
}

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
