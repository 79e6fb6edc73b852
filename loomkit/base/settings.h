// Settings read once from the environment when the runtime starts.
//
//   LOOMKIT_QUANTUM_US   time slice in microseconds; 0 turns preemption off
//   LOOMKIT_MAX_THREADS  most threads alive at once, the initial one included
//   LOOMKIT_STACK_SIZE   default stack size in bytes (k/m suffixes allowed)
//   LOOMKIT_STATS        1: print the runtime's counters on standard error at exit
//   LOOMKIT_FAILPOINTS   see failpoints.h
//   LOOMKIT_IO           the I/O engine's back end: uring, poll, or auto (the ring where
//                        the kernel allows it)
//   LOOMKIT_TLS          own: a thread-local storage block per thread; shared: one
//                        block for all threads; by default own where the
//                        processor allows a cheap switch (see tls_block.h)
//   LOOMKIT_SCHEDULE     fifo (the default); random:SEED, pct:SEED[:DEPTH] or replay:FILE:
//                        loomkit chooses every switch (core/schedule.h)
//   LOOMKIT_SCHEDULE_LOG file to record a chosen schedule's decisions in
//   LOOMKIT_SCHEDULE_POINTS  pct: the scheduling points of an earlier run (default 10000)
//   LOOMKIT_TIME         real (the default) or virtual (base/virtual_time.h)
//   LOOMKIT_RAW_CALLS    on, off, or auto: whether the kernel traps system calls made
//                        outside loomkit and the C library (services/raw_calls.h)
//
// A malformed value stops the program at start with a message that names the
// setting (exit status 78), never a silent default.
#pragma once

#include <cstddef>
#include <cstdint>

namespace loomkit {

// LOOMKIT_IO: which back end the I/O engine uses.
enum class IoChoice : std::uint8_t { automatic, uring, poll };
// How thread-local storage is kept. `automatic` chooses at start (tls_block.h).
enum class TlsSetting : std::uint8_t { automatic, own, shared };
// LOOMKIT_SCHEDULE: who chooses the next thread at each scheduling point.
enum class ScheduleKind : std::uint8_t { fifo, random, pct, replay };
// LOOMKIT_RAW_CALLS. `automatic`: once a raw call is seen (raw_calls.h).
enum class RawCallsSetting : std::uint8_t { automatic, on, off };

struct Settings {
  // 2 ms: a timer signal costs about 10 us here, so a spinner loses about
  // 0.5% of its time to ticks while another thread is ready.
  std::uint32_t quantum_us = 2000;
  bool quantum_given = false;  // LOOMKIT_QUANTUM_US was set
  std::uint32_t fifo_quantum_us = 2000;  // the quantum when no schedule is chosen
  unsigned max_threads = 1u << 22;
  std::size_t stack_size = 256 * 1024;
  bool stats = false;
  IoChoice io = IoChoice::automatic;
  TlsSetting tls = TlsSetting::automatic;
  ScheduleKind schedule = ScheduleKind::fifo;
  std::uint64_t schedule_seed = 0;
  unsigned schedule_depth = 3;             // pct
  std::uint64_t schedule_points = 10000;   // pct: where its change points may fall
  const char* schedule_text = nullptr;     // LOOMKIT_SCHEDULE as given (not fifo)
  const char* schedule_replay = nullptr;   // replay: the log's path
  const char* schedule_log = nullptr;      // LOOMKIT_SCHEDULE_LOG
  bool virtual_time = false;               // LOOMKIT_TIME=virtual
  RawCallsSetting raw_calls = RawCallsSetting::automatic;
};

inline constexpr int bad_setting_status = 78;

const Settings& settings();

// Reads the environment; on a malformed value prints the message and ends the
// process with bad_setting_status.
void load_settings();

// A fork's child, where the schedule is off: fifo's settings again, its time
// slices among them.
void settings_without_schedule();

}  // namespace loomkit
