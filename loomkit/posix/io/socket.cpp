// Socket calls that park only their caller.
//
// Receives and sends are tried with MSG_DONTWAIT; a stream send goes on
// after a partial transfer, as a blocking send does, and MSG_WAITALL
// receives go on until the count is reached. SO_RCVTIMEO and SO_SNDTIMEO
// bound the waits, with the host's EAGAIN when they pass. accept has no
// per-call non-blocking form: a zero time-out poll comes first. connect runs
// on the ring (which completes it without O_NONBLOCK on the socket); on the
// poll back end it blocks the process, with the tick held off so that it is
// not interrupted and restarted into EALREADY.

#include <liburing.h>
#include <sys/socket.h>

#include "base/export.h"
#include "posix/io/io_call.h"
#include "posix/libc/internal_calls.h"

using namespace loomkit;

// Declared by hand so the checked entry points at the end can call it. It does not return, so
// nothing after a failed size check runs.
extern "C" [[noreturn]] void __chk_fail(void);

namespace {

// Gives the kernel's own result, a count or -errno, and leaves errno alone; as_libc translates
// once, in the exported functions.
long recvfrom_now(int fd, void* buf, std::size_t n, int flags, sockaddr* from, socklen_t* len) {
  return raw_syscall(SYS_recvfrom, fd, reinterpret_cast<long>(buf), static_cast<long>(n), flags,
                     reinterpret_cast<long>(from), reinterpret_cast<long>(len));
}

long sendto_now(int fd, const void* buf, std::size_t n, int flags, const sockaddr* to, socklen_t len) {
  return raw_syscall(SYS_sendto, fd, reinterpret_cast<long>(buf), static_cast<long>(n), flags,
                     reinterpret_cast<long>(to), len);
}

// A receive or send on the ring, through a message header (which carries
// an address when there is one).
struct Message {
  int fd;
  // Borrowed: the header and the buffers it points to must stay valid until the ring operation has
  // ended.
  msghdr* msg;
  int flags;
};

void prepare_recvmsg(io_uring_sqe* sqe, const void* arg) {
  auto m = static_cast<const Message*>(arg);
  io_uring_prep_recvmsg(sqe, m->fd, m->msg, static_cast<unsigned>(m->flags));
}

void prepare_sendmsg(io_uring_sqe* sqe, const void* arg) {
  auto m = static_cast<const Message*>(arg);
  io_uring_prep_sendmsg(sqe, m->fd, m->msg, static_cast<unsigned>(m->flags));
}

// Builds a one-buffer message header in this frame, so transfer_on_ring must not return while the
// kernel can still write through it.
long receive_on_ring(int fd, void* buf, std::size_t n, int flags, sockaddr* from, socklen_t* len) {
  iovec v{buf, n};
  msghdr msg{};
  msg.msg_iov = &v;
  msg.msg_iovlen = 1;
  // An address is asked for only when both pointers are given; otherwise the zeroed header
  // requests none.
  if (from && len) {
    msg.msg_name = from;
    msg.msg_namelen = *len;
  }
  // The ring request is meant to wait for data, so MSG_DONTWAIT must not be in it.
  Message m{fd, &msg, flags & ~MSG_DONTWAIT};
  long r = transfer_on_ring(prepare_recvmsg, &m, fd, WaitKind::read, SO_RCVTIMEO);
  // The address length goes back only on success; after an error or ring_gone the caller's *len
  // still holds the buffer's size for the next try.
  if (r >= 0 && from && len) *len = msg.msg_namelen;
  return r;
}

// Tries at once, and only when that is not enough settles on the ring or on polling. In the loop r
// is the result of the latest attempt, whichever way it was made, and done the bytes already in
// buf.
long receive(int fd, void* buf, std::size_t n, int flags, sockaddr* from, socklen_t* len) {
  // Both come before any data is taken, so a cancel acted on here loses no bytes.
  schedule_point();
  test_cancel();
  if (block_in_kernel() || (flags & MSG_DONTWAIT)) return after_kernel_call(recvfrom_now(fd, buf, n, flags, from, len));
  long r = recvfrom_now(fd, buf, n, flags | MSG_DONTWAIT, from, len);
  // Peeked bytes stay in the queue, so going on after a short peek would read the same bytes
  // again; MSG_PEEK therefore gets no repeats.
  bool wait_all = (flags & MSG_WAITALL) && !(flags & MSG_PEEK);
  if (LOOMKIT_LIKELY(!would_block(r)) && !(wait_all && r > 0 && static_cast<std::size_t>(r) < n))
    return r;
  if (descriptor_nonblocking(fd)) return r;  // the program's own EAGAIN
  bool ring = ring_available();
  RetryWait waiter{fd, POLLIN, WaitKind::read, SO_RCVTIMEO};
  std::size_t done = 0;
  for (;;) {
    if (r > 0) {
      // With MSG_WAITALL, n = 100 and a first read of 40, done is 40 and the next read puts up to
      // 60 bytes at buf + 40. If that yields 60, done equals n and 100 is returned.
      done += static_cast<std::size_t>(r);
      if (!wait_all || done == n) return static_cast<long>(done);
    } else if (r == 0 || !would_block(r)) {
      // End of stream or a real error ends the call, but bytes already received win: they are
      // reported as a short count and the error is dropped.
      return done ? static_cast<long>(done) : r;
    } else if (ring) {
      r = receive_on_ring(fd, static_cast<char*>(buf) + done, n - done, flags, from, len);
      if (r == ring_gone) {
        ring = false;
        // The made-up EAGAIN sends the next round past the ring branch to the waiter, with done
        // untouched.
        r = -EAGAIN;
        continue;
      }
      // A time-out also arrives here as a negative result. Going round the loop with it would look
      // like "not ready yet" and start a new wait.
      if (r < 0) return done ? static_cast<long>(done) : r;  // final
      // r already holds a fresh result, so the direct call at the bottom is skipped and the count
      // is added at the top.
      continue;
    } else {
      // Zero means try again; anything else ends the call, as a short count if some bytes came.
      long w = waiter.wait();
      if (w != 0) return done ? static_cast<long>(done) : w;
    }
    r = recvfrom_now(fd, static_cast<char*>(buf) + done, n - done, flags | MSG_DONTWAIT, from, len);
  }
}

// The send twin of receive_on_ring. The casts only satisfy msghdr's non-const fields; a send does
// not write through them. Without an address the length is forced to 0.
long send_on_ring(int fd, const void* buf, std::size_t n, int flags, const sockaddr* to, socklen_t len) {
  iovec v{const_cast<void*>(buf), n};
  msghdr msg{};
  msg.msg_iov = &v;
  msg.msg_iovlen = 1;
  msg.msg_name = const_cast<sockaddr*>(to);
  msg.msg_namelen = to ? len : 0;
  Message m{fd, &msg, flags & ~MSG_DONTWAIT};
  return transfer_on_ring(prepare_sendmsg, &m, fd, WaitKind::write, SO_SNDTIMEO);
}

// Mirrors receive, except that every short send is continued, with no flag needed. Of 100 bytes
// with 30 taken at once, the next try offers 70 from buf + 30.
long send_all(int fd, const void* buf, std::size_t n, int flags, const sockaddr* to, socklen_t len) {
  schedule_point();
  test_cancel();
  if (block_in_kernel() || (flags & MSG_DONTWAIT)) return after_kernel_call(sendto_now(fd, buf, n, flags, to, len));
  long r = sendto_now(fd, buf, n, flags | MSG_DONTWAIT, to, len);
  // Also covers an empty send, where 0 equals n; a zero result inside the loop therefore means no
  // progress and ends it.
  if (LOOMKIT_LIKELY(r >= 0 && static_cast<std::size_t>(r) == n)) return r;
  if (r < 0 && !would_block(r)) return r;
  if (descriptor_nonblocking(fd)) return r;  // the program's own EAGAIN, or a partial send
  bool ring = ring_available();
  RetryWait waiter{fd, POLLOUT, WaitKind::write, SO_SNDTIMEO};
  std::size_t done = 0;
  for (;;) {
    if (r > 0) {
      done += static_cast<std::size_t>(r);
      if (done >= n) return static_cast<long>(done);
    } else if (r == 0 || !would_block(r)) {
      return done ? static_cast<long>(done) : r;
    } else if (ring) {
      r = send_on_ring(fd, static_cast<const char*>(buf) + done, n - done, flags, to, len);
      if (r == ring_gone) {
        ring = false;
        // As in receive, this hands the remaining bytes to the poll path.
        r = -EAGAIN;
        continue;
      }
      // Must return here: a timed-out send may be EAGAIN, which the loop would take as a reason to
      // wait again.
      if (r < 0) return done ? static_cast<long>(done) : r;  // final
      continue;
    } else {
      long w = waiter.wait();
      if (w != 0) return done ? static_cast<long>(done) : w;
    }
    r = sendto_now(fd, static_cast<const char*>(buf) + done, n - done, flags | MSG_DONTWAIT, to, len);
  }
}

long recvmsg_now(int fd, msghdr* msg, int flags) {
  return raw_syscall(SYS_recvmsg, fd, reinterpret_cast<long>(msg), flags);
}

long sendmsg_now(int fd, const msghdr* msg, int flags) {
  return raw_syscall(SYS_sendmsg, fd, reinterpret_cast<long>(msg), flags);
}

// Returns the first result that is not "would block", with no adding up of parts. The caller's own
// header goes to the kernel on each path, so its name length, control length and flags are filled
// in directly.
long receive_message(int fd, msghdr* msg, int flags) {
  schedule_point();
  test_cancel();
  if (block_in_kernel() || (flags & MSG_DONTWAIT)) return after_kernel_call(recvmsg_now(fd, msg, flags));
  long r = recvmsg_now(fd, msg, flags | MSG_DONTWAIT);
  if (LOOMKIT_LIKELY(!would_block(r))) return r;
  if (descriptor_nonblocking(fd)) return r;
  if (ring_available()) {
    Message m{fd, msg, flags};
    long q = transfer_on_ring(prepare_recvmsg, &m, fd, WaitKind::read, SO_RCVTIMEO);
    if (q != ring_gone) return q;  // else polled below
  }
  RetryWait waiter{fd, POLLIN, WaitKind::read, SO_RCVTIMEO};
  return park_until_done(waiter, r, [&] { return recvmsg_now(fd, msg, flags | MSG_DONTWAIT); });
}

// The full size of the gathered buffers, which a send's result is compared with to tell a partial
// send from a complete one.
std::size_t message_length(const msghdr* msg) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < msg->msg_iovlen; ++i) total += msg->msg_iov[i].iov_len;
  return total;
}

// Like send_all, but the position runs across several buffers. cursor tracks what is left, and
// rest is the header for the next attempt.
long send_message(int fd, const msghdr* msg, int flags) {
  schedule_point();
  test_cancel();
  if (block_in_kernel() || (flags & MSG_DONTWAIT)) return after_kernel_call(sendmsg_now(fd, msg, flags));
  long r = sendmsg_now(fd, msg, flags | MSG_DONTWAIT);
  if (LOOMKIT_LIKELY(r >= 0 && static_cast<std::size_t>(r) == message_length(msg))) return r;
  if (r < 0 && !would_block(r)) return r;
  // The rest of a partial stream send carries no more ancillary data: it
  // went with the first byte.
  if (descriptor_nonblocking(fd)) return r;
  bool ring = ring_available();
  RetryWait waiter{fd, POLLOUT, WaitKind::write, SO_SNDTIMEO};
  WriteCursor cursor{msg->msg_iov, static_cast<int>(msg->msg_iovlen)};
  // A copy, because the caller's header is const and the buffers and control fields change once
  // part has gone. Until then it is sent as given, control data included.
  msghdr rest = *msg;
  long done = 0;
  for (;;) {
    if (r > 0) {
      done += r;
      cursor.advance(static_cast<std::size_t>(r));
      if (cursor.count == 0) return done;
      // Keeping these would attach the same control data, such as passed descriptors, to the
      // remainder a second time.
      rest.msg_control = nullptr;
      rest.msg_controllen = 0;
    } else if (r == 0 || !would_block(r)) {
      return done ? done : r;
    } else if (ring) {
      // Before the first byte goes, rest still points at the caller's buffers; afterwards the list
      // must be rebuilt from the cursor for each attempt.
      if (done) {
        rest.msg_iov = cursor.part;
        rest.msg_iovlen = static_cast<std::size_t>(cursor.fill());
      }
      Message m{fd, &rest, flags & ~MSG_DONTWAIT};
      r = transfer_on_ring(prepare_sendmsg, &m, fd, WaitKind::write, SO_SNDTIMEO);
      if (r == ring_gone) {
        ring = false;
        r = -EAGAIN;
        continue;
      }
      if (r < 0) return done ? done : r;  // final
      continue;
    } else {
      long w = waiter.wait();
      if (w != 0) return done ? done : w;
    }
    if (done) {
      rest.msg_iov = cursor.part;
      rest.msg_iovlen = static_cast<std::size_t>(cursor.fill());
    }
    r = sendmsg_now(fd, &rest, flags | MSG_DONTWAIT);
  }
}

// recvmmsg and sendmmsg block until all `count` messages have gone (a
// receive with MSG_WAITFORONE: until the first), or an error comes after
// some have.
long many_messages(bool sending, int fd, mmsghdr* vec, unsigned count, int flags,
                   const timespec* timeout) {
  // Starts at message `from` and asks for the remaining ones: with count 8 and 3 done, 5 from vec
  // + 3. The kernel sees the time-out only while nothing is done; the deadline computed below
  // covers later rounds.
  auto call = [&](unsigned from, int f) {
    if (sending) return raw_syscall(SYS_sendmmsg, fd, reinterpret_cast<long>(vec + from), count - from, f);
    return raw_syscall(SYS_recvmmsg, fd, reinterpret_cast<long>(vec + from), count - from, f,
                       reinterpret_cast<long>(from == 0 ? timeout : nullptr));
  };
  schedule_point();
  test_cancel();
  if (block_in_kernel() || (flags & MSG_DONTWAIT)) return after_kernel_call(call(0, flags));
  std::int64_t deadline = no_deadline;
  if (timeout) {
    if (!valid_timespec(timeout) || timeout->tv_sec < 0) return -EINVAL;
    deadline = deadline_after(*timeout);
  }
  RetryWait waiter{fd, sending ? short(POLLOUT) : short(POLLIN), sending ? WaitKind::write : WaitKind::read,
                   sending ? SO_SNDTIMEO : SO_RCVTIMEO};
  // Counts whole messages, not bytes.
  unsigned done = 0;
  for (;;) {
    long r = call(done, flags | MSG_DONTWAIT);
    if (r > 0) {
      done += static_cast<unsigned>(r);
      if (done >= count || (!sending && (flags & MSG_WAITFORONE))) return done;
      // Checked after each batch, so a steady flow of messages cannot carry the call past its
      // time-out: 3 of 8 received by then returns 3.
      if (deadline != no_deadline && monotonic_ns() >= deadline) return done;
      continue;
    }
    if (r == 0 || !would_block(r)) return done ? done : r;
    // With a time-out of the call's own, the non-blocking check is made here and the waiter gets
    // that deadline before its first wait. Clearing first makes this happen once.
    if (waiter.first && deadline != no_deadline) {
      if (descriptor_nonblocking(fd)) return done ? done : -EAGAIN;
      waiter.first = false;
      waiter.deadline = deadline;
    }
    long w = waiter.wait();
    if (w != 0) return done ? done : w;
  }
}

// A failed query, as for a descriptor that is no socket, counts as not listening.
bool listening(int fd) {
  int on = 0;
  socklen_t len = sizeof on;
  return raw_syscall(SYS_getsockopt, fd, SOL_SOCKET, SO_ACCEPTCONN, reinterpret_cast<long>(&on),
                     reinterpret_cast<long>(&len)) == 0 && on;
}

long accept_connection(int fd, sockaddr* addr, socklen_t* len, int flags) {
  schedule_point();
  test_cancel();
  auto call = [&] {
    return raw_syscall(SYS_accept4, fd, reinterpret_cast<long>(addr), reinterpret_cast<long>(len), flags);
  };
  // Flags the kernel refuses, and a socket that is not listening (or no
  // socket at all), fail at once: only a listener's accept can block.
  if (block_in_kernel() || (flags & ~(SOCK_CLOEXEC | SOCK_NONBLOCK)) || !listening(fd)) return after_kernel_call(call());
  // Reports "not ready" as EAGAIN, the form park_until_done takes as a reason to wait, so accept4
  // is called only after poll has shown a connection or an error state.
  auto attempt = [&]() -> long {
    long ready = poll_now(fd, POLLIN);
    if (ready < 0) return ready;
    return ready ? call() : -EAGAIN;
  };
  RetryWait waiter{fd, POLLIN, WaitKind::read, SO_RCVTIMEO};
  return park_until_done(waiter, attempt(), attempt);
}

struct Connect {
  int fd;
  const sockaddr* addr;
  socklen_t len;
};

void prepare_connect(io_uring_sqe* sqe, const void* arg) {
  auto c = static_cast<const Connect*>(arg);
  io_uring_prep_connect(sqe, c->fd, c->addr, c->len);
}

long connect_now(int fd, const sockaddr* addr, socklen_t len) {
  return raw_syscall(SYS_connect, fd, reinterpret_cast<long>(addr), len);
}

// The socket's send time-out bounds the ring attempt. ring_gone, whether from the start or from
// ring_run, leads to the plain blocking call.
long make_connection(int fd, const sockaddr* addr, socklen_t len) {
  schedule_point();
  test_cancel();
  if (block_in_kernel()) return after_kernel_call(connect_now(fd, addr, len));
  Connect c{fd, addr, len};
  IoWake why = IoWake::ready;
  long r = ring_available() ? ring_run(prepare_connect, &c, WaitKind::connect, socket_deadline(fd, SO_SNDTIMEO), &why)
                            : ring_gone;
  if (r == ring_gone) {
    // Blocks the process: no tick may interrupt it (a restarted connect
    // says EALREADY); the others' ticks resume after it.
    stop_ticking();
    r = connect_now(fd, addr, len);
    tick_again_if_needed();
    return r;
  }
  // Any other result is the connect's own outcome, 0 or an error. ECANCELED means the wait was
  // ended early, and `why` tells the reason.
  if (r != -ECANCELED) return r;
  // The attempt goes on in the kernel, as after an interrupted connect.
  if (why == IoWake::timed_out) return -EINPROGRESS;
  // If a cancel ended the wait it is acted on here; otherwise the caller is told of an
  // interruption.
  test_cancel();
  return -EINTR;
}

}  // namespace

extern "C" {

LOOMKIT_EXPORT ssize_t recv(int fd, void* buf, size_t n, int flags) {
  return as_libc(receive(fd, buf, n, flags, nullptr, nullptr));
}

LOOMKIT_EXPORT ssize_t recvfrom(int fd, void* buf, size_t n, int flags, struct sockaddr* from,
                                socklen_t* len) {
  return as_libc(receive(fd, buf, n, flags, from, len));
}

LOOMKIT_EXPORT ssize_t recvmsg(int fd, struct msghdr* msg, int flags) {
  long r = receive_message(fd, msg, flags);
  // Descriptors may have come with it (SCM_RIGHTS), time-outs and all.
  if (r >= 0 && msg->msg_controllen > 0) forget_all_descriptors();
  return as_libc(r);
}

LOOMKIT_EXPORT int recvmmsg(int fd, struct mmsghdr* vec, unsigned count, int flags,
                            struct timespec* timeout) {
  return static_cast<int>(as_libc(many_messages(false, fd, vec, count, flags, timeout)));
}

LOOMKIT_EXPORT ssize_t send(int fd, const void* buf, size_t n, int flags) {
  return as_libc(send_all(fd, buf, n, flags, nullptr, 0));
}

LOOMKIT_EXPORT ssize_t sendto(int fd, const void* buf, size_t n, int flags, const struct sockaddr* to,
                              socklen_t len) {
  return as_libc(send_all(fd, buf, n, flags, to, len));
}

LOOMKIT_EXPORT ssize_t sendmsg(int fd, const struct msghdr* msg, int flags) {
  return as_libc(send_message(fd, msg, flags));
}

LOOMKIT_EXPORT int sendmmsg(int fd, struct mmsghdr* vec, unsigned count, int flags) {
  return static_cast<int>(as_libc(many_messages(true, fd, vec, count, flags, nullptr)));
}

// An accepted socket inherits its listener's time-outs.
LOOMKIT_EXPORT int accept(int fd, struct sockaddr* addr, socklen_t* len) {
  long r = accept_connection(fd, addr, len, 0);
  // The new descriptor may reuse the number of a closed one, whose remembered "no time-out" must
  // not apply to it.
  if (r >= 0) forget_descriptor(static_cast<int>(r));
  return static_cast<int>(as_libc(r));
}

LOOMKIT_EXPORT int accept4(int fd, struct sockaddr* addr, socklen_t* len, int flags) {
  long r = accept_connection(fd, addr, len, flags);
  if (r >= 0) forget_descriptor(static_cast<int>(r));
  return static_cast<int>(as_libc(r));
}

LOOMKIT_EXPORT int setsockopt(int fd, int level, int option, const void* value, socklen_t len) {
  // Done for any option, even if the call then fails: forgetting too much costs one more query,
  // while a stale bit would hide a new time-out.
  forget_descriptor(fd);
  return static_cast<int>(as_libc(raw_syscall(SYS_setsockopt, fd, level, option,
                                              reinterpret_cast<long>(value), len)));
}

LOOMKIT_EXPORT int connect(int fd, const struct sockaddr* addr, socklen_t len) {
  return static_cast<int>(as_libc(make_connection(fd, addr, len)));
}

LOOMKIT_EXPORT ssize_t __recv_chk(int fd, void* buf, size_t n, size_t buflen, int flags) {
  // buflen is the buffer's size as the compiler knows it. The check comes before the receive, so
  // an oversized request never reaches the kernel.
  if (n > buflen) __chk_fail();
  return recv(fd, buf, n, flags);
}

LOOMKIT_EXPORT ssize_t __recvfrom_chk(int fd, void* buf, size_t n, size_t buflen, int flags,
                                      struct sockaddr* from, socklen_t* len) {
  if (n > buflen) __chk_fail();
  return recvfrom(fd, buf, n, flags, from, len);
}

}  // extern "C"

// The raw-call table serves these seven under their loomkit_ names; recv and send have no entry
// there.
LOOMKIT_DEFINE_INTERNAL(recvfrom);
LOOMKIT_DEFINE_INTERNAL(sendto);
LOOMKIT_DEFINE_INTERNAL(recvmsg);
LOOMKIT_DEFINE_INTERNAL(sendmsg);
LOOMKIT_DEFINE_INTERNAL(accept);
LOOMKIT_DEFINE_INTERNAL(accept4);
LOOMKIT_DEFINE_INTERNAL(connect);
