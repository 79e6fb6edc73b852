// The I/O engine: how a thread whose call would block waits for its
// descriptors while the others run, and what the scheduler's idle wait is.
//
// Two back ends, chosen once (LOOMKIT_IO): io_uring, where the kernel allows
// it, and readiness polling with ppoll. Both serve readiness waits (a thread
// parked until one of its descriptors can go on); the ring also runs regular
// file operations in the background (ring_run), which ppoll cannot.
//
// A readiness wait is interruptible: its deadline, a cancel, a close of its
// descriptor or a caught signal ends it. A call on one descriptor (a read, a
// write, an accept) goes on past a close, as on the host, where the blocked
// call holds the open file: it goes on with a duplicate the closer makes. A ring operation is not (a disk read
// is not interrupted on the host either), so the kernel never writes into a
// buffer whose owner has gone.
#pragma once

#include <poll.h>
#include <signal.h>

#include <cstdint>

#include "core/hooks.h"
#include "core/thread.h"
#include "core/thread_queue.h"

struct io_uring_sqe;

namespace loomkit {

enum class IoBackend : std::uint8_t { poll, uring };

// Why a readiness wait ended.
enum class IoWake : std::uint8_t {
  ready,        // an event (or an error) on one of the descriptors
  timed_out,    // the deadline passed
  closed,       // another thread closed one of the descriptors
  interrupted,  // a cancel, or a caught signal: EINTR
  restart,      // a caught signal whose handler has SA_RESTART: the call goes on
  retry,        // a signal the thread blocks: the call is tried again (retry_io_wait)
};

// A parked thread's readiness wait; lives on that thread's stack.
struct IoWait {
  Thread* thread = nullptr;
  const pollfd* fds = nullptr;  // any of these; negative descriptors are ignored
  unsigned count = 0;
  IoWake wake = IoWake::interrupted;
  bool restart = false;          // interrupted by a signal whose handler has SA_RESTART
  bool fired = false;            // an event came, perhaps before the thread parked
  void* ticket = nullptr;        // the ring back end's record of this wait
  int* follow = nullptr;         // set: a close of the descriptor puts a duplicate here
  bool kernel_holds_file = false;  // a ring operation: the kernel holds the open file
};

// The back end in use; starts the engine on first use (and again in the
// child of a fork, which never shares its parent's ring).
IoBackend io_backend();

// In the child of a fork, before anything else: the engine is dropped
// without touching the kernel's side (the ring is still the parent's), with
// every wait parked in it.
void io_forget_after_fork();

// Parks the caller until one of `fds` is ready or the wait otherwise ends.
// Returns at once with `ready` when the engine cannot wait (none of the
// descriptors is valid) and there is no deadline either. `follow` (one
// descriptor only): where a close of it by another thread puts a duplicate
// of it, the same open file, and the wait ends with `ready`; the caller goes
// on with the duplicate and closes it when done. Without one, or when no
// duplicate can be made, a close ends the wait with `closed`.
IoWake wait_for_events(const pollfd* fds, unsigned count, std::int64_t deadline, WaitKind kind,
                       int* follow = nullptr);

inline IoWake wait_for_fd(int fd, short events, std::int64_t deadline, WaitKind kind, int* follow = nullptr) {
  pollfd p{fd, events, 0};
  return wait_for_events(&p, 1, deadline, kind, follow);
}

// Ring operations (io_uring back end only). `prepare` fills the submission;
// the caller parks until it completes. The result is the kernel's: a count,
// or -errno (the ring honours the descriptor's own O_NONBLOCK). With
// WaitKind::file_io the wait is not interruptible; with another kind a
// close of `fd`, a cancel, a caught signal or the deadline cancels the
// operation; the caller still waits for the kernel to let go of it, and
// `why` says what ended the wait (ready: the operation completed, its
// result stands even if the cancel came too late).
// ring_gone: the ring failed before the kernel took the operation, so
// nothing was done; the caller makes its call again without the ring. (The
// kernel never gives a program -512, its ERESTARTSYS.)
using PrepareSqe = void (*)(io_uring_sqe* sqe, const void* arg);
constexpr int ring_gone = -512;
bool ring_available();
int ring_run(PrepareSqe prepare, const void* arg, WaitKind kind = WaitKind::file_io,
             std::int64_t deadline = no_deadline, IoWake* why = nullptr, int fd = -1);

// A futex wait on the ring for a process-shared object's word (a shared
// futex, IORING_OP_FUTEX_WAIT), for `t`, which parks on the object: it is
// made ready when another process (or this one) wakes the word, or when
// the word no longer holds `expected` as the kernel takes the request. A
// wake goes to the object's waiters in their queue's order: two waiters'
// requests may change hands, so `*ticket` names t's until its wait ends.
// False where the ring cannot wait on futexes. Disarming after the wait
// ends cancels the request; a wake the kernel gave it that its thread did
// not need is passed on (pass_on_shared_wake).
bool ring_futex_arm(void** ticket, const std::uint32_t* word, std::uint32_t expected, Thread* t);
void ring_futex_disarm(void* ticket);
bool ring_futex_waits();  // the ring can serve futex waits


// A descriptor is about to be closed (or replaced by dup2): every wait that
// follows it gets a duplicate to go on with.
void io_descriptor_closing(int fd);

// A descriptor was closed (or replaced by dup2): every other readiness wait
// on it ends. A ring operation on it goes on: the kernel holds its file.
void io_descriptor_closed(int fd);

// Hands the kernel every submission still deferred: before a descriptor is
// closed, whose number a deferred submission names.
void io_flush_submissions();


// Counters (stats.h) and the back end's own hooks.
namespace io_detail {
struct Backend {
  void (*arm)(IoWait& w);
  void (*disarm)(IoWait& w);
  void (*check)(bool from_tick);
  void (*idle)(std::int64_t deadline, const sigset_t* mask);
  void (*forget)();  // in a fork's child: drop everything without touching the kernel side
};
extern const Backend poll_backend;
extern const Backend uring_backend;
bool uring_start(bool required);
unsigned ring_ops_in_flight();
bool flush_submissions();  // true if there was something to submit
// The ring failed: the engine polls from now on (defined in engine.cpp).
void fall_back_to_polling();
// After that: reads what the kernel completed meanwhile; true while it
// still holds requests, which only a look at the completion ring can see.
bool lost_ring_holds_requests();
// The threads parked in readiness waits, for both back ends.
extern ThreadQueue io_waiters;
// Ends t's readiness wait with `why` and makes it ready.
void wake_io_waiter(Thread* t, IoWake why);
}  // namespace io_detail

}  // namespace loomkit
