// Signal masks and pthread_kill per loomkit thread.
#pragma once

#include <cstdint>

#include "thread.h"

namespace loomkit {

// Set once any thread changes its mask or is sent a signal: until then
// every thread has the process's mask and a switch needs no look at it.
extern bool signals_in_play;

// Takes the mask the process started with as the initial thread's (with
// the tick signal unblocked).
void start_signal_masks();

// On arriving in t: gives the kernel thread t's mask and delivers the
// signals sent to t while it was off the processor.
void arrive_with_signals(Thread* t);

// Sends the signals pthread_sigqueue queued for t as `signo`, with their
// values (sigqueue.cpp); false when it queued none.
bool deliver_queued(Thread* t, int signo);

// loomkit's own signals (its tick), which no mask a program sees holds.
std::uint64_t loomkit_signals();

// `bits` as a thread's mask can hold them: without loomkit's signals, and
// without SIGKILL and SIGSTOP, which nothing blocks.
std::uint64_t blockable(std::uint64_t bits);

}  // namespace loomkit
