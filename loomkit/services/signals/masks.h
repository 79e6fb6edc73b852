// Signal masks per loomkit thread, and the kernel thread's mask.
#pragma once

#include <signal.h>

#include <cstdint>

#include "base/signal_set.h"
#include "core/hooks.h"
#include "core/thread.h"
#include "core/tick.h"

namespace loomkit {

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

// A new thread starts with its creator's mask, nothing pending and no
// alternate stack. An ending thread's mask no longer counts
// (thread_signals_end, in delivery.cpp, calls it).
void thread_signals_begin(Thread* t, const Thread* creator);
void thread_mask_ends(const Thread* t);

// Takes the mask the process started with as the initial thread's.
void start_signal_masks();


// loomkit's own signals (its tick), which no mask a program sees holds.
std::uint64_t loomkit_signals();

// `bits` as a thread's mask can hold them: without loomkit's signals, and
// without SIGKILL and SIGSTOP, which nothing blocks.
std::uint64_t blockable(std::uint64_t bits);

}  // namespace loomkit
