// The io_uring back end.
//
// A readiness wait submits one poll request per descriptor; a regular file
// operation is submitted as itself (ring_run) and runs in the background.
// Completions land in the completion ring, memory shared with the kernel,
// so the scheduler looks for them at every park and tick without a system
// call; the idle wait is one io_uring_enter with the next deadline as its
// time-out.
//
// Submissions are deferred: they go to the kernel with the engine's next
// system call, the idle wait's io_uring_enter (which also waits), a tick,
// or a close (io_flush_submissions), so that a thread that parks and hands
// over to one whose I/O is done makes no system call to do so. In a
// ping-pong between two threads one io_uring_enter serves both.
//
// Every submission carries a ticket. The kernel may complete a request
// after its waiter has stopped waiting (a deadline, a cancel, a close), so a
// ticket lives until the last of its requests has completed: a waiter that
// leaves detaches from its ticket and cancels what is still outstanding,
// and the ticket goes back to the free list when the cancellations
// complete. Nothing the kernel completes ever points at a thread's stack.
//
// A process-shared object's waiter also waits on the ring: a futex wait
// (IORING_OP_FUTEX_WAIT, on a shared futex) that a FUTEX_WAKE from any
// process completes. Its thread waits in a queue of pshared_wait.cpp as well,
// where a waker of its own process finds it at once; whichever comes first
// wakes it. A request whose thread has gone is cancelled; a wake the kernel
// gives it then was meant for some waiter, so it is passed on. The kernel
// completes this process's requests on a word in the order they came (they
// are all one kernel thread's), so a wake goes to the first waiter in the
// queue's order instead, priority before arrival, as a wake of this
// process's own would: the completed request and that waiter's pending one
// change hands.

#include <linux/futex.h>
#include <liburing.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "arch/raw_syscall.h"
#include "arch/syscall_dispatch.h"
#include "base/check.h"
#include "base/failpoints.h"
#include "base/private_memory.h"
#include "base/raw_io.h"
#include "base/settings.h"
#include "base/stats.h"
#include "core/scheduler.h"
#include "core/tick.h"
#include "services/address_waits.h"
#include "services/io/engine.h"
#include "services/pshared_wait.h"

namespace loomkit::io_detail {

struct Ticket {
  IoWait* wait = nullptr;      // the readiness wait it serves, until that ends
  Thread* op_thread = nullptr; // or the thread whose ring operation it is
  unsigned outstanding = 0;    // requests the kernel has not completed yet
  int result = 0;
  bool done = false;
  // A futex wait: its word, its thread until that stops waiting, and
  // whether the kernel's answer is what woke that thread.
  const std::uint32_t* futex_word = nullptr;
  Thread* futex_thread = nullptr;
  void** holder = nullptr;  // where futex_thread keeps its ticket, while it waits
  bool woke_thread = false;
  // In futex_waits while futex_thread waits.
  Ticket* prev_wait = nullptr;
  Ticket* next_wait = nullptr;
  unsigned sqe_index = 0;  // where its submission sits in the ring
  Ticket* next_free = nullptr;
};

namespace {

io_uring ring;

// A call into liburing, which makes its system calls with instructions of
// its own: the dispatch switch is open for them (arch/syscall_dispatch.h).
template <class Call>
auto liburing(Call call) {
  DispatchOpen open;
  return call();
}
bool ring_up = false;
unsigned ops_in_flight = 0;
unsigned futex_requests = 0;  // futex waits the kernel has not completed
bool futex_supported = false;
Ticket* futex_waits = nullptr;  // the futex tickets whose threads still wait
Ticket* free_tickets = nullptr;
// io_uring_enter failed for good (its descriptor gone, the call refused):
// the engine polls from then on, and what the kernel had already taken
// still completes in the shared memory, read at each tick and idle wait.
bool ring_lost = false;
io_uring_sqe spare_sqe;  // filled in vain once the ring is lost

// Not yet in the headers of this system's liburing.
constexpr unsigned op_futex_wait = 51;    // IORING_OP_FUTEX_WAIT
constexpr unsigned futex2_size_u32 = 2;   // FUTEX2_SIZE_U32; no FUTEX2_PRIVATE: shared

constexpr unsigned submission_entries = 1024;
constexpr unsigned completion_entries = 16384;

// Tickets come in chunks that stay listed for good: a ticket the kernel
// still holds (a cancelled request not yet completed) is always reachable,
// also for a leak checker at the end of the process.
struct TicketChunk {
  TicketChunk* next;
  Ticket tickets[64];
};
TicketChunk* chunks = nullptr;

Ticket* take_ticket() {
  if (!free_tickets) {
    auto c = static_cast<TicketChunk*>(private_alloc(sizeof(TicketChunk)));
    if (!c) fatal("out of memory for I/O requests");
    c->next = chunks;
    chunks = c;
    for (Ticket& t : c->tickets) {
      t.next_free = free_tickets;
      free_tickets = &t;
    }
  }
  Ticket* t = free_tickets;
  free_tickets = t->next_free;
  *t = Ticket{};
  return t;
}

void give_back(Ticket* t) {
  *t = Ticket{};  // a free ticket is nobody's (lose_ring looks at them all)
  t->next_free = free_tickets;
  free_tickets = t;
}

void start_futex_wait(Ticket* t) {
  t->next_wait = futex_waits;
  if (futex_waits) futex_waits->prev_wait = t;
  futex_waits = t;
}

void end_futex_wait(Ticket* t) {
  if (t->prev_wait)
    t->prev_wait->next_wait = t->next_wait;
  else
    futex_waits = t->next_wait;
  if (t->next_wait) t->next_wait->prev_wait = t->prev_wait;
  t->prev_wait = t->next_wait = nullptr;
  t->futex_thread = nullptr;
  t->holder = nullptr;
}

Ticket* pending_futex_wait(const Thread* waiter, const std::uint32_t* word) {
  for (Ticket* t = futex_waits; t; t = t->next_wait)
    if (t->futex_thread == waiter && t->futex_word == word && !t->done) return t;
  return nullptr;
}

// `done` completed with a wake for its blocked thread: gives it to the first
// waiter of the same object in the queue that waits on the ring for the
// word, and that waiter's request to done's thread.
void give_wake_in_queue_order(Ticket* done) {
  Thread* chosen = done->futex_thread;
  const void* object = chosen->wait_object;
  for (Thread* t = address_queue(object).head; t && t != chosen; t = t->next) {
    if (t->wait_object != object) continue;
    Ticket* other = pending_futex_wait(t, done->futex_word);
    if (!other) continue;
    std::swap(done->futex_thread, other->futex_thread);
    std::swap(done->holder, other->holder);
    *done->holder = done;
    *other->holder = other;
    return;
  }
}

void complete(const io_uring_cqe* cqe) {
  auto t = static_cast<Ticket*>(io_uring_cqe_get_data(cqe));
  if (!t) return;  // a cancellation's own completion
  --t->outstanding;
  if (t->futex_word) {
    --futex_requests;
    t->done = true;
    t->result = cqe->res;
    if (t->futex_thread) {
      if (t->futex_thread->state == ThreadState::blocked) {  // still in its wait
        if (cqe->res == 0) give_wake_in_queue_order(t);
        Thread* waiter = t->futex_thread;
        if (waiter->queue) waiter->queue->remove(waiter);
        t->woke_thread = true;
        unpark(waiter);
      }
      return;  // the waiter gives the ticket back
    }
    if (cqe->res == 0) pass_on_shared_wake(t->futex_word);
    give_back(t);
    return;
  }
  if (t->op_thread) {
    t->result = cqe->res;
    t->done = true;
    --ops_in_flight;
    Thread* op = t->op_thread;
    if (op->queue == &io_waiters) io_waiters.remove(op);
    // (Not yet parked when the submission itself made room by reaping.)
    if (op->state == ThreadState::blocked) unpark(op);
    return;  // the operation's thread gives the ticket back
  }
  if (t->wait) {
    t->wait->fired = true;
    wake_io_waiter(t->wait->thread, IoWake::ready);
    return;
  }
  if (t->outstanding == 0) give_back(t);
}

void lose_ring(int error);

// Results of io_uring_enter that mean "look again", not a broken ring.
bool passing(int r) { return r >= 0 || r == -EAGAIN || r == -EBUSY || r == -EINTR || r == -ETIME; }

// Every completion the ring holds, each handed to its ticket.
void take_completions() {
  if (!ring_lost && io_uring_cq_has_overflow(&ring)) {
    int r = liburing([] { return io_uring_get_events(&ring); });
    if (!passing(r)) lose_ring(-r);
  }
  unsigned head;
  unsigned seen = 0;
  io_uring_cqe* cqe;
  io_uring_for_each_cqe(&ring, head, cqe) {
    complete(cqe);
    ++seen;
  }
  io_uring_cq_advance(&ring, seen);
}

void submit() {
  int saved = errno;
  while (!ring_lost) {
    int r = liburing([] { return io_uring_submit(&ring); });
    if (r >= 0) break;
    if (!passing(r) || r == -ETIME) {
      lose_ring(-r);
      break;
    }
    take_completions();  // the completion ring is full: make room
  }
  errno = saved;
}

io_uring_sqe* next_sqe() {
  if (ring_lost) return &spare_sqe;
  io_uring_sqe* sqe = io_uring_get_sqe(&ring);
  if (!sqe) {
    submit();
    if (ring_lost) return &spare_sqe;
    sqe = io_uring_get_sqe(&ring);
    if (!sqe) fatal("the I/O ring has no free submission entry");
  }
  return sqe;
}

// Whether the kernel has read the submission at `index` (it reads them
// only inside io_uring_enter).
bool taken_by_kernel(unsigned index) { return static_cast<int>(index - *ring.sq.khead) < 0; }

// Wakes a thread parked on one of the ring's tickets, as a completion would.
void wake_op_thread(Thread* t) {
  if (t->queue) t->queue->remove(t);
  if (t->state == ThreadState::blocked) unpark(t);
}

// The ring cannot be entered any more: said once, and every wait moves to
// polling. Readiness waits are served by ppoll from now on; an operation
// the kernel never read ends with ring_gone (its caller makes the call
// again, polling); one the kernel took keeps its buffers until the kernel
// completes it, which the shared completion ring still shows.
void lose_ring(int error) {
  if (ring_lost) return;
  ring_lost = true;
  take_completions();
  const char* name = strerrorname_np(error);
  raw_print("loomkit: the I/O ring failed (io_uring_enter: ");
  raw_print(name ? name : "an unknown error");
  raw_print("); I/O goes on by polling\n");
  for (TicketChunk* c = chunks; c; c = c->next) {
    for (Ticket& t : c->tickets) {
      if (t.op_thread && !t.done && !taken_by_kernel(t.sqe_index)) {
        t.done = true;
        t.result = ring_gone;
        t.outstanding = 0;
        --ops_in_flight;
        wake_op_thread(t.op_thread);
      } else if (t.futex_word && !t.done && t.futex_thread) {
        // A spurious wake: its thread looks at the word again, polling.
        Thread* waiter = t.futex_thread;
        if (!taken_by_kernel(t.sqe_index)) {
          t.done = true;
          t.result = -EAGAIN;
          t.outstanding = 0;
          --futex_requests;
        }
        if (waiter->state == ThreadState::blocked) wake_op_thread(waiter);
      }
    }
  }
  for (Thread* t = io_waiters.head; t; t = t->next) {
    auto ticket = static_cast<Ticket*>(t->io_wait->ticket);
    if (!ticket) continue;
    ticket->wait = nullptr;  // left to the kernel's completions, if any
    t->io_wait->ticket = nullptr;
  }
  fall_back_to_polling();
}

void arm(IoWait& w) {
  Ticket* t = take_ticket();
  t->wait = &w;
  w.ticket = t;
  for (unsigned i = 0; i < w.count; ++i) {
    if (w.fds[i].fd < 0) continue;
    io_uring_sqe* sqe = next_sqe();
    io_uring_prep_poll_add(sqe, w.fds[i].fd, static_cast<unsigned>(w.fds[i].events));
    io_uring_sqe_set_data(sqe, t);
    ++t->outstanding;
  }
  if (ring_lost) {  // while making room: the poll back end serves this wait
    t->wait = nullptr;
    w.ticket = nullptr;
  }
  // Submitted with the next system call the engine makes (deferred_submit).
}

void disarm(IoWait& w) {
  auto t = static_cast<Ticket*>(w.ticket);
  if (!t) return;
  w.ticket = nullptr;
  t->wait = nullptr;
  if (t->outstanding == 0) {
    give_back(t);
    return;
  }
  if (ring_lost) return;  // left to the kernel's completions, if any
  io_uring_sqe* sqe = next_sqe();
  io_uring_prep_cancel64(sqe, reinterpret_cast<std::uintptr_t>(t), IORING_ASYNC_CANCEL_ALL);
  io_uring_sqe_set_data(sqe, nullptr);
  submit();
}

void check(bool from_tick) {
  // A tick while others keep running: what was deferred goes in now.
  if (from_tick && io_uring_sq_ready(&ring)) submit();
  take_completions();
}

void idle(std::int64_t deadline, const sigset_t* mask) {
  __kernel_timespec ts{};
  __kernel_timespec* timeout = nullptr;
  if (deadline != no_deadline) {
    std::int64_t ns = deadline - monotonic_ns();
    if (ns < 0) ns = 0;
    ts.tv_sec = ns / 1'000'000'000;
    ts.tv_nsec = ns % 1'000'000'000;
    timeout = &ts;
  }
  if (io_uring_cq_ready(&ring) == 0) {
    int saved = errno;
    io_uring_cqe* cqe = nullptr;
    // -ETIME, -EINTR: look again. The mask is in force for the wait alone.
    int r = liburing([&] {
      return io_uring_submit_and_wait_timeout(&ring, &cqe, 1, timeout, const_cast<sigset_t*>(mask));
    });
    errno = saved;
    if (!passing(r)) lose_ring(-r);
  }
  take_completions();
}

void forget() {
  if (!ring_up) return;
  // The parent's ring stays whole: this unmaps and closes only the child's
  // view of it.
  liburing([] { io_uring_queue_exit(&ring); });
  ring_up = false;
  ring_lost = false;
  ops_in_flight = 0;
  futex_requests = 0;
  futex_waits = nullptr;
}

bool refuse(bool required, const char* why, int error) {
  if (!required) return false;
  raw_say("loomkit: LOOMKIT_IO=uring, but the I/O ring cannot be used here: %s%s%s\n", why,
          error ? ": " : "", error ? std::strerror(error) : "");
  _exit(bad_setting_status);
}

}  // namespace

bool flush_submissions() {
  if (!ring_up || !io_uring_sq_ready(&ring)) return false;
  submit();
  take_completions();
  return true;
}

bool uring_start(bool required) {
  io_uring_params params{};
  params.flags = IORING_SETUP_CQSIZE;
  params.cq_entries = completion_entries;
  int r = liburing([&] { return io_uring_queue_init_params(submission_entries, &ring, &params); });
  if (r < 0) return refuse(required, "io_uring_setup failed", -r);
  // What this engine relies on: kept completions when the ring is full,
  // waits with a time-out argument, cancellation of every request of a
  // ticket, and the operations it submits.
  bool usable = (params.features & IORING_FEAT_NODROP) && (params.features & IORING_FEAT_EXT_ARG);
  if (io_uring_probe* probe = liburing([] { return io_uring_get_probe_ring(&ring); })) {
    for (int op : {IORING_OP_POLL_ADD, IORING_OP_ASYNC_CANCEL, IORING_OP_READV, IORING_OP_WRITEV,
                   IORING_OP_FSYNC, IORING_OP_SPLICE})
      usable = usable && io_uring_opcode_supported(probe, op);
    futex_supported = io_uring_opcode_supported(probe, op_futex_wait);
    io_uring_free_probe(probe);
  } else {
    usable = false;
  }
  if (!usable) {
    liburing([] { io_uring_queue_exit(&ring); });
    return refuse(required, "the kernel's io_uring lacks operations loomkit needs", 0);
  }
  // The ring is entered by its registered index, and its descriptor is
  // closed: a program that closes every descriptor it does not know of (a
  // daemon, close_range) cannot take the ring from loomkit, and sees no
  // number of loomkit's. The mapped rings keep the ring itself alive.
  // (A kernel before 5.18 cannot: then a lost descriptor is a lost ring,
  // and lose_ring falls back to polling.)
  if (failpoint(Call::io_uring_register_ring_fd) == no_failure && liburing([] { return io_uring_register_ring_fd(&ring); }) == 1) {
    raw_syscall(SYS_close, ring.ring_fd);
    ring.ring_fd = -1;
  }
  ring_up = true;
  return true;
}

unsigned ring_ops_in_flight() { return ops_in_flight + futex_requests; }

bool lost_ring_holds_requests() {
  if (!ring_lost || !ring_up) return false;
  take_completions();
  return ring_ops_in_flight() != 0;
}

const Backend uring_backend{arm, disarm, check, idle, forget};

}  // namespace loomkit::io_detail

namespace loomkit {

bool ring_futex_waits() { return io_backend() == IoBackend::uring && io_detail::futex_supported; }

bool ring_futex_arm(void** ticket, const std::uint32_t* word, std::uint32_t expected,
                    Thread* waiter) {
  using namespace io_detail;
  if (!ring_futex_waits()) return false;
  Ticket* t = take_ticket();
  t->futex_word = word;
  t->futex_thread = waiter;
  t->outstanding = 1;
  io_uring_sqe* sqe = next_sqe();
  if (ring_lost) {  // while making room
    give_back(t);
    return false;
  }
  t->holder = ticket;
  *ticket = t;
  start_futex_wait(t);
  t->sqe_index = ring.sq.sqe_tail - 1;
  io_uring_prep_rw(op_futex_wait, sqe, futex2_size_u32, word, 0, expected);
  sqe->addr3 = FUTEX_BITSET_MATCH_ANY;
  io_uring_sqe_set_data(sqe, t);
  ++futex_requests;
  // Submitted with the next system call the engine makes: the kernel
  // compares the word then, so a change before that is not missed.
  need_ticks();
  return true;
}

void ring_futex_disarm(void* ticket) {
  using namespace io_detail;
  auto t = static_cast<Ticket*>(ticket);
  end_futex_wait(t);
  if (t->done) {
    // A wake the kernel gave this request that its thread did not need
    // (another wake came first) was meant for a waiter: pass it on.
    if (t->result == 0 && !t->woke_thread) pass_on_shared_wake(t->futex_word);
    give_back(t);
    return;
  }
  if (ring_lost) return;  // the kernel has it; its completion gives the ticket back
  if (!taken_by_kernel(t->sqe_index)) {
    // Still in the submission ring, unread by the kernel (which reads it
    // only inside io_uring_enter): it never sees the wait.
    io_uring_sqe* sqe = &ring.sq.sqes[t->sqe_index & ring.sq.ring_mask];
    io_uring_prep_nop(sqe);
    io_uring_sqe_set_data(sqe, nullptr);
    --futex_requests;
    give_back(t);
    return;
  }
  // Cancelled with the engine's next system call; a wake the request gets
  // until then is passed on when it completes.
  io_uring_sqe* sqe = next_sqe();
  io_uring_prep_cancel64(sqe, reinterpret_cast<std::uintptr_t>(t), 0);
  io_uring_sqe_set_data(sqe, nullptr);
}

}  // namespace loomkit

namespace loomkit {

bool ring_available() { return io_backend() == IoBackend::uring; }

int ring_run(PrepareSqe prepare, const void* arg, WaitKind kind, std::int64_t deadline, IoWake* why,
             int fd) {
  using namespace io_detail;
  Thread* self = current;
  // A caught signal's handler runs once the kernel has let go of the
  // operation (cancelled and reaped: what it read or wrote stands), as the
  // host interrupts the call before its handler runs; a handler left by
  // siglongjmp then leaves nothing in flight. A restart comes after it.
  bool held = self->handlers_held;
  self->handlers_held = true;
  Ticket* t = take_ticket();
  t->op_thread = self;
  t->outstanding = 1;
  io_uring_sqe* sqe = next_sqe();
  if (ring_lost) {  // while making room: nothing was submitted
    give_back(t);
    self->handlers_held = held;
    if (why) *why = IoWake::ready;
    return ring_gone;
  }
  t->sqe_index = ring.sq.sqe_tail - 1;
  prepare(sqe, arg);
  io_uring_sqe_set_data(sqe, t);
  ++ops_in_flight;
  ++stats.ring_ops;
  // Submitted with the next system call the engine makes (deferred_submit).
  IoWake ended = IoWake::ready;
  if (!t->done) {
    need_ticks();
    if (kind != WaitKind::file_io) {
      ++stats.io_waits;
      // Interruptible: among the I/O waiters, where a cancel, a signal
      // (interrupt_io_wait) or the deadline ends the wait; then the
      // operation is cancelled. A close of `fd` does not: the kernel took
      // the open file with the submission (a close hands it every deferred
      // one first), and the operation goes on with it, as a blocked call
      // does on the host.
      pollfd on{fd, 0, 0};
      IoWait w;
      w.thread = self;
      w.fds = &on;
      w.count = fd >= 0 ? 1 : 0;
      w.kernel_holds_file = true;
      self->io_wait = &w;
      self->wait_fd = fd;
      bool in_time = park(&io_waiters, kind, t, deadline) != Wake::deadline;
      self->io_wait = nullptr;
      self->wait_fd = -1;
      if (!t->done && !ring_lost) {
        ended = !in_time ? IoWake::timed_out
                : (w.wake == IoWake::interrupted && w.restart) ? IoWake::restart
                                                               : w.wake;
        io_uring_sqe* cancel = next_sqe();
        io_uring_prep_cancel64(cancel, reinterpret_cast<std::uintptr_t>(t), 0);
        io_uring_sqe_set_data(cancel, nullptr);
        submit();
        take_completions();
      }
    }
  }
  // The kernel holds the caller's buffers until the operation completes.
  while (!t->done) park(nullptr, WaitKind::file_io, t);
  if (why) *why = ended;
  int result = t->result;
  give_back(t);
  self->handlers_held = held;
  if (!held && signals_in_play && has_deliverable(self)) deliver_pending(self);
  return result;
}

}  // namespace loomkit
