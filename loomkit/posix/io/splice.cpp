// splice and sendfile, parking only their caller.
//
// splice is tried with SPLICE_F_NONBLOCK; while it would block the caller
// waits for whichever end is not ready. sendfile has no per-call
// non-blocking form: once the output is writable it goes in pieces that the
// kernel can take at once, and on until the count is done, as a blocking
// sendfile does. Reads of the input file that wait for the device block the
// process, as on any poll-based runtime.

#include <fcntl.h>
#include <sys/sendfile.h>

#include "base/export.h"
#include "posix/io/io_call.h"

using namespace loomkit;

namespace {

// Waits for the end that is not ready; returns 0 to try again.
long wait_for_ends(int in, int out, bool& checked) {
  if (!checked) {
    checked = true;
    if (descriptor_nonblocking(in) || descriptor_nonblocking(out)) return -EAGAIN;
  }
  int fd = poll_now(in, POLLIN) == 0 ? in : out;
  short events = fd == in ? POLLIN : POLLOUT;
  switch (wait_for_fd(fd, events, no_deadline, fd == in ? WaitKind::read : WaitKind::write)) {
    case IoWake::ready:
    case IoWake::retry:
    case IoWake::restart:
      return 0;
    case IoWake::closed:
      return -EBADF;
    default:
      return -EINTR;
  }
}

long splice_now(int in, loff_t* in_off, int out, loff_t* out_off, std::size_t len, unsigned flags) {
  return raw_syscall(SYS_splice, in, reinterpret_cast<long>(in_off), out, reinterpret_cast<long>(out_off),
                     static_cast<long>(len), flags);
}

long splice_parked(int in, loff_t* in_off, int out, loff_t* out_off, std::size_t len, unsigned flags) {
  if (block_in_kernel() || (flags & SPLICE_F_NONBLOCK)) return after_kernel_call(splice_now(in, in_off, out, out_off, len, flags));
  bool checked = false;
  for (;;) {
    long r = splice_now(in, in_off, out, out_off, len, flags | SPLICE_F_NONBLOCK);
    if (!would_block(r)) return r;
    long w = wait_for_ends(in, out, checked);
    if (w != 0) return w;
  }
}

constexpr std::size_t sendfile_piece = 16384;

long sendfile_now(int out, int in, off_t* offset, std::size_t count) {
  return raw_syscall(SYS_sendfile, out, in, reinterpret_cast<long>(offset), static_cast<long>(count));
}

long sendfile_parked(int out, int in, off_t* offset, std::size_t count) {
  if (block_in_kernel() || count == 0) return after_kernel_call(sendfile_now(out, in, offset, count));
  RetryWait waiter{out, POLLOUT, WaitKind::write, SO_SNDTIMEO};
  std::size_t done = 0;
  for (;;) {
    long ready = poll_now(out, POLLOUT);
    long r = ready < 0 ? ready : -EAGAIN;
    if (ready > 0) {
      std::size_t piece = count - done < sendfile_piece ? count - done : sendfile_piece;
      r = sendfile_now(out, in, offset, piece);
      if (r > 0) {
        done += static_cast<std::size_t>(r);
        if (done == count) return static_cast<long>(done);
        continue;
      }
    }
    if (r == 0 || !would_block(r)) return done ? static_cast<long>(done) : r;
    long w = waiter.wait();
    if (w != 0) return done ? static_cast<long>(done) : w;
  }
}

}  // namespace

extern "C" {

LOOMKIT_EXPORT ssize_t splice(int in, loff_t* in_off, int out, loff_t* out_off, size_t len, unsigned flags) {
  return as_libc(splice_parked(in, in_off, out, out_off, len, flags));
}

LOOMKIT_EXPORT ssize_t sendfile(int out, int in, off_t* offset, size_t count) {
  return as_libc(sendfile_parked(out, in, offset, count));
}

LOOMKIT_EXPORT ssize_t sendfile64(int out, int in, off_t* offset, size_t count) {
  return sendfile(out, in, offset, count);
}

}  // extern "C"
