/*
 * Holds the runtime's single set of counters and offers two ways to read it: one line of text on
 * standard error, or a whole copy for a C caller. Neither resets anything, so the difference
 * between two copies measures the work done in between.
 */
#include "base/stats.h"

#include <cstdio>

#include "base/raw_io.h"

namespace loomkit {

// Static storage starts every counter at zero before any constructor runs. More than reporting
// hangs on it: start_cpu_clocks() credits earlier CPU time to the running thread only while
// threads_created is 0.
loomkit_stats stats;

// Straight to the kernel: at exit another thread may still hold standard
// error with flockfile, for which a stdio call would wait.
void print_stats() {
  // Room to spare: 22 values of at most 20 digits take 440 bytes, and with their labels the line
  // stays under 1000.
  char line[2048];
  // Values pair with labels by position alone, so a new counter goes at the same place in both
  // lists. The casts make each argument match %llu where uint64_t is unsigned long.
  std::snprintf(line, sizeof line,
                "loomkit stats: threads_created=%llu threads_detached=%llu switches=%llu "
                "preemptions=%llu preemptions_deferred=%llu ticks=%llu stacks_mapped=%llu "
                "exits_unwound=%llu io_waits=%llu ring_ops=%llu io_on_ring=%llu "
                "tls_blocks_mapped=%llu signal_handlers_run=%llu retry_ticks=%llu "
                "signals_retried=%llu signals_lost=%llu shared_waits=%llu shared_looks=%llu "
                "shared_kernel_wakes=%llu raw_calls_trapped=%llu raw_calls_served=%llu "
                "timer_sets=%llu\n",
                static_cast<unsigned long long>(stats.threads_created),
                static_cast<unsigned long long>(stats.threads_detached),
                static_cast<unsigned long long>(stats.switches),
                static_cast<unsigned long long>(stats.preemptions),
                static_cast<unsigned long long>(stats.preemptions_deferred),
                static_cast<unsigned long long>(stats.ticks),
                static_cast<unsigned long long>(stats.stacks_mapped),
                static_cast<unsigned long long>(stats.exits_unwound),
                static_cast<unsigned long long>(stats.io_waits),
                static_cast<unsigned long long>(stats.ring_ops),
                static_cast<unsigned long long>(stats.io_on_ring),
                static_cast<unsigned long long>(stats.tls_blocks_mapped),
                static_cast<unsigned long long>(stats.signal_handlers_run),
                static_cast<unsigned long long>(stats.retry_ticks),
                static_cast<unsigned long long>(stats.signals_retried),
                static_cast<unsigned long long>(stats.signals_lost),
                static_cast<unsigned long long>(stats.shared_waits),
                static_cast<unsigned long long>(stats.shared_looks),
                static_cast<unsigned long long>(stats.shared_kernel_wakes),
                static_cast<unsigned long long>(stats.raw_calls_trapped),
                static_cast<unsigned long long>(stats.raw_calls_served),
                static_cast<unsigned long long>(stats.timer_sets));
  raw_print(line);
}

}  // namespace loomkit

// Writes the full struct, so `out` must be non-null and the caller built with this same layout.
extern "C" void loomkit_get_stats(struct loomkit_stats* out) { *out = loomkit::stats; }
