// Signals the kernel sends on behalf of a thread the program named: a
// timer's SIGEV_THREAD_ID, and a descriptor's owner set with F_SETOWN_EX and
// F_OWNER_TID. The kernel sends them to the one kernel thread; loomkit keeps
// which loomkit thread each timer and descriptor names, and routes their
// signals there, as the host delivers them to the thread named.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include "core/thread.h"

namespace loomkit {

// While any timer or descriptor names a thread (one flag test per arrival
// otherwise).
extern bool threads_named;

// A kernel timer (its kernel id) whose signal is for thread `tid`; false when
// the table is full.
bool name_timer_thread(long kernel_timer, pid_t tid);
void forget_timer_thread(long kernel_timer);
// In a fork's child: it has no timers (a descriptor's owner is still the
// parent's kernel thread, which the arrival's check sees).
void forget_timer_threads();

// Descriptor fd's owner is thread `tid` (F_OWNER_TID). So that its signal
// says which descriptor it is for, the kernel is given SIGIO as the signal
// to send (F_SETSIG) where the program left it at 0; what the program then
// reads back (F_GETSIG) and sees in its handler is as it would be with 0.
// False when the table is full.
bool name_descriptor_thread(int fd, pid_t tid);
// fd's owner is no longer a thread (another F_SETOWN, F_SETOWN_EX).
void forget_descriptor_thread(int fd);
// The program's own F_SETSIG on fd: its signal from now on.
void descriptor_signal_chosen(int fd);
// What F_GETSIG reports for fd, given what the kernel says.
int descriptor_signal(int fd, int kernel_says);
// The thread fd's owner names (F_GETOWN_EX), or 0 when none does.
pid_t descriptor_owner(int fd);

// For a signal that came from the kernel: the thread it names, if it names
// one (`*named` set; null when that thread has ended: the signal is dropped,
// as the host drops it). May rewrite `info` to what the host would have sent.
// loomkit: signal context
Thread* named_thread(siginfo_t* info, bool* named);

}  // namespace loomkit
