// Signal masks per loomkit thread, and the kernel thread's mask.
#pragma once

#include <signal.h>

#include <cstdint>

#include "core/thread.h"

namespace loomkit {

// Signals as bits: bit n-1 stands for signal n.
inline constexpr int max_signal = 64;
inline constexpr std::uint64_t signal_bit(int signo) { return std::uint64_t{1} << (signo - 1); }
inline int lowest_signal(std::uint64_t bits) { return __builtin_ctzll(bits) + 1; }
inline bool valid_signal(int signo) { return signo >= 1 && signo <= max_signal; }
std::uint64_t to_bits(const sigset_t& set);
sigset_t to_set(std::uint64_t bits);

// loomkit's tick (preempt.cpp), SIGRTMIN+6: never blocked in the kernel,
// never the program's.
extern int tick_signal;
inline std::uint64_t tick_bit() { return signal_bit(tick_signal); }

// Set once a thread changes its mask, is sent a signal or sets an alternate
// stack: until then every thread has the process's mask and a switch needs
// no look at signals.
extern bool signals_in_play;

// The kernel thread's mask as loomkit last set it (the tick never in it).
extern std::uint64_t kernel_mask;
void set_kernel_mask(std::uint64_t bits);
// What the kernel says the mask is (after code that set it behind loomkit's
// back: siglongjmp restoring a saved mask, for one).
std::uint64_t read_kernel_mask();

// Changes t's mask (as the program sees it: the tick's bit may be in it).
void set_thread_mask(Thread* t, std::uint64_t bits);

// Whether some thread that has not ended, other than `t`, does not block
// signo; whether any does.
bool accepted_by_another(int signo, const Thread* t);
bool accepted_by_some(int signo);
// The signals every thread that has not ended blocks.
std::uint64_t blocked_by_all();

// A new thread starts with its creator's mask, nothing pending and no
// alternate stack; an ending one gives up its pending signals.
void thread_signals_begin(Thread* t, const Thread* creator);
void thread_signals_end(Thread* t);

// Takes the mask the process started with as the initial thread's.
void start_signal_masks();

// On arriving in t: gives the kernel thread t's mask and alternate stack,
// and runs the handlers of the signals that wait for t.
void arrive_with_signals(Thread* t);

// loomkit's own signals (its tick), which no mask a program sees holds.
std::uint64_t loomkit_signals();

// `bits` as a thread's mask can hold them: without loomkit's signals, and
// without SIGKILL and SIGSTOP, which nothing blocks.
std::uint64_t blockable(std::uint64_t bits);

}  // namespace loomkit
