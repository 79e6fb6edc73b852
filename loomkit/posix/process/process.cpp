// Start-up.
//
// The runtime starts from a constructor when the library is loaded, and
// again lazily from any call that needs it (ensure_started), so that every
// service works before pthread_init and even from other libraries'
// constructors. How the process ends is in process_exit.cpp; what a fork's
// child keeps in fork.cpp. exec needs no code of loomkit's: the new image
// gets the running thread's mask (services/signals/masks.cpp), and the
// kernel deletes the tick's timer.

#include <cstdio>
#include <cstdlib>

#include "base/export.h"
#include "base/raw_io.h"
#include "base/settings.h"
#include "base/stats.h"
#include "core/preempt.h"
#include "core/registry.h"
#include "core/scheduler.h"
#include "core/tick.h"
#include "core/tls_block.h"
#include "posix/process/lifecycle.h"
#include "services/io/engine.h"
#include "services/raw_calls.h"
#include "services/signals/actions.h"
#include "services/signals/alt_stack.h"
#include "services/signals/masks.h"

namespace loomkit {

void start_runtime() {
  load_settings();
  if (settings().virtual_time) start_virtual_time();
  start_schedule();
  start_tls_blocks(&initial_thread);
  start_signal_actions();
  start_fault_stack();
  start_stack_pool();
  start_preemption();
  start_raw_calls();
  start_signal_masks();
  start_fork_handling();
  // An explicit LOOMKIT_IO=uring fails here, clearly, if the ring cannot be had.
  if (settings().io == IoChoice::uring) io_backend();
  if (settings().stats) std::atexit(print_stats);
}

namespace {

__attribute__((constructor)) void start_at_load() { ensure_started(); }

}  // namespace
}  // namespace loomkit

using namespace loomkit;

extern "C" LOOMKIT_EXPORT int pthread_init(void) {
  ensure_started();
  return 0;
}
