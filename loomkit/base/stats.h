// Counters of the runtime's work, for tests and benchmarks. Plain integers:
// only the one kernel thread touches them.
#pragma once

#include <cstdint>

#include "base/export.h"

extern "C" {
struct loomkit_stats {
  std::uint64_t threads_created;
  std::uint64_t threads_detached;
  std::uint64_t switches;              // every switch, cooperative or preemptive
  std::uint64_t preemptions;           // switches forced by the timer
  std::uint64_t preemptions_deferred;  // ticks that found an unsafe point
  std::uint64_t ticks;
  std::uint64_t stacks_mapped;         // stacks taken from the system, not the pool
  std::uint64_t exits_unwound;         // exits and cancels that walked the stack
  std::uint64_t io_waits;              // calls that parked until a descriptor was ready
  std::uint64_t ring_ops;              // operations run in the background by the ring
  std::uint64_t io_on_ring;            // 1 once the I/O engine has started on io_uring
  std::uint64_t tls_blocks_mapped;     // thread-local storage blocks taken from the system
  std::uint64_t signal_handlers_run;   // program signal handlers run
  std::uint64_t retry_ticks;           // ticks sent sooner because one had to put work off
  std::uint64_t signals_retried;       // handled signals the kernel would not queue yet, kept pending
  std::uint64_t signals_lost;          // real-time signals that found the arrivals ring full
  std::uint64_t shared_waits;          // waits on process-shared objects
  std::uint64_t shared_looks;          // back-off looks at their words that found none changed
  std::uint64_t shared_kernel_wakes;   // FUTEX_WAKE calls for other processes' waiters
  std::uint64_t raw_calls_trapped;     // system calls made outside loomkit and libc, trapped
  std::uint64_t raw_calls_served;      // of those, futex calls loomkit served itself
  std::uint64_t timer_sets;            // timer_settime calls for the tick
};

// Copies the counters. Exported for tests and tools; not part of POSIX.
LOOMKIT_EXPORT void loomkit_get_stats(struct loomkit_stats* out);
}

namespace loomkit {
extern loomkit_stats stats;
// Prints the counters on standard error (LOOMKIT_STATS=1, at exit).
void print_stats();
}  // namespace loomkit
