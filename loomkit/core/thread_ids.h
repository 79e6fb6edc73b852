// Thread ids: what gettid() says in each loomkit thread, and the way back
// from an id to its thread for the calls that take one.
//
// The kernel sees one thread. The loomkit thread that holds the kernel
// thread's id (the initial thread; in a fork's child, the thread that forked)
// answers with it, so that gettid() == getpid() holds there as on the host.
// Every other thread has an id above any the kernel gives out (pid_max is at
// most 2^22): a mark bit, the low bits of its generation and its slot. That
// is the shape of loomkit's CPU-time clock ids (cpu_clock.h), so a clock the
// program makes from a thread's id is that thread's clock.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "core/thread.h"

namespace loomkit {

inline constexpr std::uint32_t id_slot_bits = 22;  // LOOMKIT_MAX_THREADS is at most 2^22
inline constexpr std::uint32_t id_generation_bits = 5;
inline constexpr std::uint32_t loomkit_id_mark = 1u << (id_slot_bits + id_generation_bits);

// The mark, generation and slot of t (never the kernel's id).
std::uint32_t loomkit_id_of(const Thread* t);
// The live thread such an id names, or null.
Thread* thread_of_loomkit_id(std::uint32_t id);

// The kernel thread's own id, read once per process.
pid_t kernel_tid();
// t's id, as gettid() gives it.
pid_t tid_of(const Thread* t);
// The thread with id `tid` (the kernel's id: the thread that holds it), or
// null when it names none of the process's threads.
Thread* thread_of_tid(pid_t tid);
// For a call that hands a thread id to the kernel: the kernel thread's id for
// a loomkit thread's (they all run on it), -1 for an id of loomkit's shape
// that names no live thread, any other id unchanged.
long kernel_id_for(long tid);
// In a fork's child: the kernel's id is read again, and is t's.
void kernel_tid_moves_to(Thread* t);

}  // namespace loomkit
