// Signal masks per loomkit thread.
//
// The kernel keeps one mask for the one kernel thread: loomkit gives it the
// running thread's mask, so that what the kernel holds back, and what a
// process started by fork or exec inherits, is that thread's. A switch to a
// thread whose mask differs sets it (a system call only then); until some
// thread changes its mask or is sent a signal a switch costs one test of a
// flag. loomkit's tick is never blocked in the kernel, whatever the program
// asks: a thread cannot opt out of preemption by blocking every signal (the
// program still reads back the mask it set).
//
// Per signal, loomkit counts the threads that block it, so that delivery can
// tell at once whether some other thread would take a signal the running
// thread blocks (services/signals/delivery.cpp).

#include "services/signals/masks.h"

#include <sys/syscall.h>

#include <cerrno>
#include <cstring>

#include "services/signals/alt_stack.h"
#include "base/export.h"
#include "arch/raw_syscall.h"
#include "core/registry.h"
#include "core/scheduler.h"
#include "services/signals/actions.h"
#include "services/signals/delivery.h"

namespace loomkit {

bool signals_in_play = false;
std::uint64_t kernel_mask = 0;
namespace {

// Threads that have not ended, and how many of them block each signal.
std::uint32_t counted_threads = 0;
std::uint32_t blocking[max_signal + 1];

constexpr std::uint64_t unblockable_bits = (std::uint64_t{1} << (SIGKILL - 1)) |
                                           (std::uint64_t{1} << (SIGSTOP - 1));

void count_bits(std::uint64_t bits, int delta) {
  for (bits &= ~tick_bit(); bits; bits &= bits - 1)
    blocking[lowest_signal(bits)] += static_cast<std::uint32_t>(delta);
}

bool counted(const Thread* t) {
  return t->state != ThreadState::ended && t->state != ThreadState::free;
}

}  // namespace

void set_kernel_mask(std::uint64_t bits) {
  bits &= ~tick_bit();
  raw_syscall(SYS_rt_sigprocmask, SIG_SETMASK, &bits, nullptr, sizeof bits);
  kernel_mask = bits;
}

std::uint64_t read_kernel_mask() {
  std::uint64_t bits = 0;
  raw_syscall(SYS_rt_sigprocmask, SIG_BLOCK, nullptr, &bits, sizeof bits);
  return bits;
}

void set_thread_mask(Thread* t, std::uint64_t bits) {
  bits &= ~unblockable_bits;
  if (counted(t)) {
    count_bits(t->signal_mask & ~bits, -1);
    count_bits(bits & ~t->signal_mask, +1);
  }
  t->signal_mask = bits;
}

bool accepted_by_another(int signo, const Thread* t) {
  std::uint32_t accepting = counted_threads - blocking[signo];
  if (t && counted(t) && !(t->signal_mask & signal_bit(signo))) --accepting;
  return accepting > 0;
}

bool accepted_by_some(int signo) { return counted_threads > blocking[signo]; }

std::uint64_t blocked_by_all() {
  std::uint64_t bits = 0;
  for (int s = 1; s <= max_signal; ++s)
    if (blocking[s] == counted_threads) bits |= signal_bit(s);
  return bits & ~tick_bit();
}

void thread_signals_begin(Thread* t, const Thread* creator) {
  t->signal_mask = creator->signal_mask;
  t->pending = {};
  t->alt_stack = {};
  t->wait_signals = 0;
  t->wait_info = nullptr;
  ++counted_threads;
  count_bits(t->signal_mask, +1);
}

void thread_signals_end(Thread* t) {
  --counted_threads;
  count_bits(t->signal_mask, -1);
  if (t->pending.bits) drop_thread_pending(t);
}

std::uint64_t loomkit_signals() { return tick_bit(); }

std::uint64_t blockable(std::uint64_t bits) { return bits & ~(unblockable_bits | tick_bit()); }

void start_signal_masks() {
  std::uint64_t bits = read_kernel_mask();
  initial_thread.signal_mask = bits & ~unblockable_bits;
  ++counted_threads;
  count_bits(initial_thread.signal_mask, +1);
  set_kernel_mask(bits);
}

void arrive_with_signals(Thread* t) {
  std::uint64_t k = t->signal_mask & ~tick_bit();
  if (k != kernel_mask) set_kernel_mask(k);
  sync_alt_stack(t);
  recheck_held_signals();
  if (has_deliverable(t)) deliver_pending(t);
}

}  // namespace loomkit

using namespace loomkit;

namespace {

int change_mask(int how, const sigset_t* set, sigset_t* old) {
  if (!runtime_started()) {
    long r = raw_syscall(SYS_rt_sigprocmask, how, set, old, sizeof(std::uint64_t));
    return r < 0 ? static_cast<int>(-r) : 0;
  }
  Thread* self = current;
  if (handlers_active) check_handlers_left(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)));
  std::uint64_t bits = set ? to_bits(*set) : 0;
  switch (how) {
    case SIG_BLOCK: bits = self->signal_mask | bits; break;
    case SIG_UNBLOCK: bits = self->signal_mask & ~bits; break;
    case SIG_SETMASK: break;
    default:
      if (set) return EINVAL;
  }
  if (old) *old = to_set(self->signal_mask);
  if (!set) return 0;
  signals_in_play = true;
  set_thread_mask(self, bits);
  set_kernel_mask(bits);
  recheck_held_signals();
  // Signals that wait for us and are no longer blocked are delivered before
  // the call returns.
  deliver_now(self);
  return 0;
}

int bsd_mask(int how, int mask) {
  std::uint64_t bits = static_cast<std::uint32_t>(mask);
  sigset_t set = to_set(bits), old;
  change_mask(how, &set, &old);
  return static_cast<int>(static_cast<std::uint32_t>(to_bits(old)));
}

int one_signal(int how, int signo) {
  if (!valid_signal(signo)) {
    errno = EINVAL;
    return -1;
  }
  sigset_t set = to_set(signal_bit(signo));
  change_mask(how, &set, nullptr);
  return 0;
}

}  // namespace

extern "C" {

LOOMKIT_EXPORT int pthread_sigmask(int how, const sigset_t* set, sigset_t* old) noexcept {
  return change_mask(how, set, old);
}

// In a threaded process sigprocmask acts as pthread_sigmask does.
LOOMKIT_EXPORT int sigprocmask(int how, const sigset_t* set, sigset_t* old) noexcept {
  int r = change_mask(how, set, old);
  if (r == 0) return 0;
  errno = r;
  return -1;
}

// The BSD and System V forms, on the same per-thread mask.
LOOMKIT_EXPORT int sigblock(int mask) noexcept { return bsd_mask(SIG_BLOCK, mask); }
LOOMKIT_EXPORT int sigsetmask(int mask) noexcept { return bsd_mask(SIG_SETMASK, mask); }
LOOMKIT_EXPORT int siggetmask(void) noexcept {
  ensure_started();
  return static_cast<int>(static_cast<std::uint32_t>(current->signal_mask));
}
LOOMKIT_EXPORT int sighold(int signo) noexcept { return one_signal(SIG_BLOCK, signo); }
LOOMKIT_EXPORT int sigrelse(int signo) noexcept { return one_signal(SIG_UNBLOCK, signo); }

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
