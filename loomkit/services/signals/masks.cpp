// Signal masks per loomkit thread.
//
// The kernel keeps one mask for the one kernel thread: loomkit gives it the
// running thread's mask, so that what the kernel holds back, and what a
// process started by fork or exec inherits, is that thread's. A switch to a
// thread whose mask differs sets it (a system call only then, in
// arrive_with_signals: delivery.cpp); until some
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

#include "arch/raw_syscall.h"
#include "core/registry.h"
#include "services/signals/actions.h"

namespace loomkit {

bool signals_in_play = false;
std::uint64_t kernel_mask = 0;
namespace {

// Threads that have not ended, and how many of them block each signal.
std::uint32_t counted_threads = 0;
std::uint32_t blocking[max_signal + 1];

constexpr std::uint64_t unblockable_bits = (std::uint64_t{1} << (SIGKILL - 1)) |
                                           (std::uint64_t{1} << (SIGSTOP - 1));

// loomkit: signal context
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
  // A trapped raw call's SIGSYS is forced: blocked, it would end the process.
  if (sigsys_owned()) bits &= ~signal_bit(SIGSYS);
  raw_syscall(SYS_rt_sigprocmask, SIG_SETMASK, &bits, nullptr, sizeof bits);
  kernel_mask = bits;
}

// loomkit: signal context
std::uint64_t read_kernel_mask() {
  std::uint64_t bits = 0;
  raw_syscall(SYS_rt_sigprocmask, SIG_BLOCK, nullptr, &bits, sizeof bits);
  return bits;
}

// loomkit: signal context
void set_thread_mask(Thread* t, std::uint64_t bits) {
  bits &= ~unblockable_bits;
  if (counted(t)) {
    count_bits(t->signal_mask & ~bits, -1);
    count_bits(bits & ~t->signal_mask, +1);
  }
  t->signal_mask = bits;
}

// loomkit: signal context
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

void thread_mask_ends(const Thread* t) {
  --counted_threads;
  count_bits(t->signal_mask, -1);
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

}  // namespace loomkit
