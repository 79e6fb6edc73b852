// read, write and their vectored and positional forms, parking only their
// caller.
//
// The attempt is preadv2/pwritev2 with RWF_NOWAIT, one system call that
// never blocks: it completes what it can at once (a ready pipe, a cached
// file) and says EAGAIN otherwise. Descriptors without that form (terminals,
// some character devices, and regular files for writing on most file
// systems: EOPNOTSUPP) are polled with a zero time-out instead. A read of a
// regular file that would wait for the disk goes to the ring and runs in the
// background; on the poll back end it blocks the process. A write to a
// pipe, socket or terminal goes on until everything is written, as a
// blocking write does, in pieces that never block. A descriptor opened with
// O_DIRECT skips the attempt: RWF_NOWAIT does not keep the kernel from
// making the device transfer inside it.

#include <limits.h>
#include <liburing.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "arch/address_space.h"
#include "base/export.h"
#include "posix/io/direct_io.h"
#include "posix/io/io_call.h"
#include "posix/libc/internal_calls.h"

using namespace loomkit;

extern "C" [[noreturn]] void __chk_fail(void);

namespace {

// The kernel's largest single transfer (MAX_RW_COUNT): larger counts are cut
// to it, so a huge count gives what the host's read or write gives.
constexpr std::size_t max_transfer = INT_MAX & ~static_cast<std::size_t>(4095);

enum class FileKind : std::uint8_t { regular, socket, other };

FileKind kind_of(int fd) {
  struct stat st;
  if (raw_syscall(SYS_fstat, fd, reinterpret_cast<long>(&st)) < 0) return FileKind::other;
  if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return FileKind::regular;
  if (S_ISSOCK(st.st_mode)) return FileKind::socket;
  return FileKind::other;
}

// The descriptor has no per-call non-blocking form for this transfer.
inline bool no_nowait_form(long r) { return r == -EOPNOTSUPP || r == -EINVAL; }

// Which call the program made: the one the kernel gets when the call may
// block the process, so that its results are the host's to the letter.
enum class Form : std::uint8_t { plain, vectored, positional, positional_vectored, flagged };

struct Transfer {
  int fd;
  const iovec* iov;
  int count;
  long offset;  // -1: the file position
  int flags;
  Form form;
};

long read_as_called(const Transfer& t) {
  switch (t.form) {
    case Form::plain:
      return raw_syscall(SYS_read, t.fd, reinterpret_cast<long>(t.iov[0].iov_base), static_cast<long>(t.iov[0].iov_len));
    case Form::vectored:
      return raw_syscall(SYS_readv, t.fd, reinterpret_cast<long>(t.iov), t.count);
    case Form::positional:
      return raw_syscall(SYS_pread64, t.fd, reinterpret_cast<long>(t.iov[0].iov_base), static_cast<long>(t.iov[0].iov_len), t.offset);
    case Form::positional_vectored:
      return raw_syscall(SYS_preadv, t.fd, reinterpret_cast<long>(t.iov), t.count, t.offset, 0);
    case Form::flagged:
      break;
  }
  return raw_syscall(SYS_preadv2, t.fd, reinterpret_cast<long>(t.iov), t.count, t.offset, 0, t.flags);
}

long write_as_called(const Transfer& t) {
  switch (t.form) {
    case Form::plain:
      return raw_syscall(SYS_write, t.fd, reinterpret_cast<long>(t.iov[0].iov_base), static_cast<long>(t.iov[0].iov_len));
    case Form::vectored:
      return raw_syscall(SYS_writev, t.fd, reinterpret_cast<long>(t.iov), t.count);
    case Form::positional:
      return raw_syscall(SYS_pwrite64, t.fd, reinterpret_cast<long>(t.iov[0].iov_base), static_cast<long>(t.iov[0].iov_len), t.offset);
    case Form::positional_vectored:
      return raw_syscall(SYS_pwritev, t.fd, reinterpret_cast<long>(t.iov), t.count, t.offset, 0);
    case Form::flagged:
      break;
  }
  return raw_syscall(SYS_pwritev2, t.fd, reinterpret_cast<long>(t.iov), t.count, t.offset, 0, t.flags);
}

// The kernel refuses a buffer that reaches past the user address space
// (user_space_end) before it cuts the count to max_transfer; the vectored
// form it is tried in would cut first.

enum class Cut : std::uint8_t { none, cut, faults };

// A single buffer longer than the kernel's largest transfer is cut to it,
// unless the kernel would refuse it outright (then the call as made fails
// at once, with the kernel's own error).
Cut cut_single(Transfer& t, iovec& cut) {
  if (t.form != Form::plain && t.form != Form::positional) return Cut::none;
  std::size_t n = t.iov[0].iov_len;
  if (LOOMKIT_LIKELY(n <= max_transfer)) return Cut::none;
  auto start = reinterpret_cast<std::uintptr_t>(t.iov[0].iov_base);
  if (n > user_space_end || start > user_space_end - n) return Cut::faults;
  cut = {t.iov[0].iov_base, max_transfer};
  t.iov = &cut;
  return Cut::cut;
}

long preadv2_now(const Transfer& t, int flags) {
  return raw_syscall(SYS_preadv2, t.fd, reinterpret_cast<long>(t.iov), t.count, t.offset, 0, flags);
}

long pwritev2_now(const Transfer& t, int flags) {
  return raw_syscall(SYS_pwritev2, t.fd, reinterpret_cast<long>(t.iov), t.count, t.offset, 0, flags);
}

void prepare_read(io_uring_sqe* sqe, const void* arg) {
  auto t = static_cast<const Transfer*>(arg);
  io_uring_prep_readv2(sqe, t->fd, t->iov, static_cast<unsigned>(t->count),
                       static_cast<__u64>(t->offset), t->flags);
}

void prepare_write(io_uring_sqe* sqe, const void* arg) {
  auto t = static_cast<const Transfer*>(arg);
  io_uring_prep_writev2(sqe, t->fd, t->iov, static_cast<unsigned>(t->count),
                        static_cast<__u64>(t->offset), t->flags);
}

// The rest of a write whose attempt would block or wrote only part, on the
// ring: each submission waits for room and writes what it can.
long write_on_ring(const Transfer& t, long first) {
  WriteCursor cursor{t.iov, t.count};
  long done = 0;
  for (long r = first;;) {
    if (r > 0) {
      done += r;
      cursor.advance(static_cast<std::size_t>(r));
      if (cursor.count == 0) return done;
    } else if (r == 0 || !would_block(r)) {
      return done ? done : r;
    }
    Transfer part{t.fd, cursor.part, cursor.fill(), t.offset < 0 ? t.offset : t.offset + done,
                  t.flags, Form::flagged};
    if (r > 0) {
      r = pwritev2_now(part, t.flags | RWF_NOWAIT);
      continue;
    }
    r = transfer_on_ring(prepare_write, &part, t.fd, WaitKind::write, SO_SNDTIMEO);
    if (r < 0) return done ? done : r;  // final: a time-out, an error
  }
}

// A read of a regular file that would wait for the device.
long read_file_slowly(const Transfer& t) {
  if (ring_available()) {
    long r = ring_run(prepare_read, &t);
    if (r != ring_gone) return r;
  }
  return preadv2_now(t, t.flags);
}

// A write past the page cache: the device's time, in the background.
long write_file_slowly(const Transfer& t) {
  if (ring_available()) {
    long r = ring_run(prepare_write, &t);
    if (r != ring_gone) return r;
  }
  return pwritev2_now(t, t.flags);
}

long read_slow(Transfer t, long first) {
  // (A regular file ignores O_NONBLOCK: the kind decides below.)
  if (!no_nowait_form(first) && ring_available() && !descriptor_nonblocking(t.fd)) {
    long r = transfer_on_ring(prepare_read, &t, t.fd, WaitKind::read, SO_RCVTIMEO);
    if (r != ring_gone) return r;  // else polled below
  }
  FileKind kind = kind_of(t.fd);
  if (kind == FileKind::regular)
    return would_block(first) ? read_file_slowly(t) : preadv2_now(t, t.flags);
  bool polled = no_nowait_form(first);
  auto attempt = [&]() -> long {
    if (!polled) return preadv2_now(t, t.flags | RWF_NOWAIT);
    long ready = poll_now(t.fd, POLLIN);
    if (ready <= 0) return ready == 0 ? -EAGAIN : ready;
    return preadv2_now(t, t.flags);
  };
  if (polled) first = attempt();
  RetryWait waiter{t.fd, POLLIN, WaitKind::read, kind == FileKind::socket ? SO_RCVTIMEO : 0};
  return park_until_done(waiter, first, attempt);
}

long read_transfer(const Transfer& given) {
  schedule_point();
  test_cancel();
  if (block_in_kernel() || (given.flags & RWF_NOWAIT)) return after_kernel_call(read_as_called(given));
  Transfer t = given;
  iovec cut;
  if (LOOMKIT_UNLIKELY(cut_single(t, cut) == Cut::faults)) return read_as_called(given);
  if (LOOMKIT_UNLIKELY(direct_io(t.fd))) return read_file_slowly(t);
  long r = preadv2_now(t, t.flags | RWF_NOWAIT);
  if (LOOMKIT_LIKELY(!would_block(r) && !no_nowait_form(r))) return r;
  return read_slow(t, r);
}

// A write that would block or has no per-call non-blocking form, and the
// rest of a partial one.
long write_slow(Transfer t, long first) {
  if (!no_nowait_form(first) && ring_available() && !descriptor_nonblocking(t.fd)) {
    long r = write_on_ring(t, first);
    if (r != ring_gone) return r;  // else polled below
  }
  FileKind kind = kind_of(t.fd);
  if (kind == FileKind::regular && (no_nowait_form(first) || would_block(first)))
    return pwritev2_now(t, t.flags);  // as on any poll-based runtime: the kernel writes it
  WriteCursor cursor{t.iov, t.count};
  bool polled = no_nowait_form(first);
  long done = 0;
  auto attempt = [&]() -> long {
    Transfer part{t.fd, cursor.part, cursor.fill(), t.offset < 0 ? t.offset : t.offset + done,
                  t.flags, Form::flagged};
    if (!polled) return pwritev2_now(part, t.flags | RWF_NOWAIT);
    long ready = poll_now(t.fd, POLLOUT);
    if (ready <= 0) return ready == 0 ? -EAGAIN : ready;
    // Writable promises room for PIPE_BUF bytes only: no larger piece.
    if (cursor.part[0].iov_len > PIPE_BUF) {
      cursor.part[0].iov_len = PIPE_BUF;
      part.count = 1;
    }
    return pwritev2_now(part, t.flags);
  };
  RetryWait waiter{t.fd, POLLOUT, WaitKind::write, kind == FileKind::socket ? SO_SNDTIMEO : 0};
  for (long r = polled ? attempt() : first;; r = attempt()) {
    if (r > 0) {
      done += r;
      cursor.advance(static_cast<std::size_t>(r));
      if (cursor.count == 0) return done;
      continue;
    }
    if (r == -EINTR) continue;  // a tick in the zero time-out poll
    if (r == 0 || !would_block(r)) return done ? done : r;
    long w = waiter.wait();
    if (w != 0) return done ? done : w;
  }
}

long write_transfer(const Transfer& given) {
  schedule_point();
  test_cancel();
  if (block_in_kernel() || (given.flags & RWF_NOWAIT)) return after_kernel_call(write_as_called(given));
  Transfer t = given;
  iovec cut;
  if (LOOMKIT_UNLIKELY(cut_single(t, cut) == Cut::faults)) return write_as_called(given);
  if (LOOMKIT_UNLIKELY(direct_io(t.fd))) return write_file_slowly(t);
  long r = pwritev2_now(t, t.flags | RWF_NOWAIT);
  if (LOOMKIT_LIKELY(r >= 0)) {
    // Done, or partly: a blocking write goes on with the rest.
    std::size_t total = 0;
    for (int i = 0; i < t.count; ++i) total += t.iov[i].iov_len;
    if (static_cast<std::size_t>(r) >= total || r == 0) return r;
  } else if (!would_block(r) && !no_nowait_form(r)) {
    return r;
  }
  return write_slow(t, r);
}

long checked_offset(off_t offset) { return offset < 0 ? -EINVAL : 0; }

}  // namespace

extern "C" {

LOOMKIT_EXPORT ssize_t read(int fd, void* buf, size_t n) {
  iovec v{buf, n};
  return as_libc(read_transfer({fd, &v, 1, -1, 0, Form::plain}));
}

LOOMKIT_EXPORT ssize_t readv(int fd, const struct iovec* iov, int count) {
  return as_libc(read_transfer({fd, iov, count, -1, 0, Form::vectored}));
}

LOOMKIT_EXPORT ssize_t pread(int fd, void* buf, size_t n, off_t offset) {
  if (long e = checked_offset(offset)) return as_libc(e);
  iovec v{buf, n};
  return as_libc(read_transfer({fd, &v, 1, offset, 0, Form::positional}));
}

LOOMKIT_EXPORT ssize_t pread64(int fd, void* buf, size_t n, off_t offset) { return pread(fd, buf, n, offset); }

LOOMKIT_EXPORT ssize_t preadv(int fd, const struct iovec* iov, int count, off_t offset) {
  if (long e = checked_offset(offset)) return as_libc(e);
  return as_libc(read_transfer({fd, iov, count, offset, 0, Form::positional_vectored}));
}

LOOMKIT_EXPORT ssize_t preadv64(int fd, const struct iovec* iov, int count, off_t offset) {
  return preadv(fd, iov, count, offset);
}

LOOMKIT_EXPORT ssize_t preadv2(int fd, const struct iovec* iov, int count, off_t offset, int flags) {
  if (offset < -1) return as_libc(-EINVAL);
  return as_libc(read_transfer({fd, iov, count, offset, flags, Form::flagged}));
}

LOOMKIT_EXPORT ssize_t preadv64v2(int fd, const struct iovec* iov, int count, off_t offset, int flags) {
  return preadv2(fd, iov, count, offset, flags);
}

LOOMKIT_EXPORT ssize_t write(int fd, const void* buf, size_t n) {
  iovec v{const_cast<void*>(buf), n};
  return as_libc(write_transfer({fd, &v, 1, -1, 0, Form::plain}));
}

LOOMKIT_EXPORT ssize_t writev(int fd, const struct iovec* iov, int count) {
  return as_libc(write_transfer({fd, iov, count, -1, 0, Form::vectored}));
}

LOOMKIT_EXPORT ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
  if (long e = checked_offset(offset)) return as_libc(e);
  iovec v{const_cast<void*>(buf), n};
  return as_libc(write_transfer({fd, &v, 1, offset, 0, Form::positional}));
}

LOOMKIT_EXPORT ssize_t pwrite64(int fd, const void* buf, size_t n, off_t offset) {
  return pwrite(fd, buf, n, offset);
}

LOOMKIT_EXPORT ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t offset) {
  if (long e = checked_offset(offset)) return as_libc(e);
  return as_libc(write_transfer({fd, iov, count, offset, 0, Form::positional_vectored}));
}

LOOMKIT_EXPORT ssize_t pwritev64(int fd, const struct iovec* iov, int count, off_t offset) {
  return pwritev(fd, iov, count, offset);
}

LOOMKIT_EXPORT ssize_t pwritev2(int fd, const struct iovec* iov, int count, off_t offset, int flags) {
  if (offset < -1) return as_libc(-EINVAL);
  return as_libc(write_transfer({fd, iov, count, offset, flags, Form::flagged}));
}

LOOMKIT_EXPORT ssize_t pwritev64v2(int fd, const struct iovec* iov, int count, off_t offset, int flags) {
  return pwritev2(fd, iov, count, offset, flags);
}

// What a program built with _FORTIFY_SOURCE calls instead.
LOOMKIT_EXPORT ssize_t __read_chk(int fd, void* buf, size_t n, size_t buflen) {
  if (n > buflen) __chk_fail();
  return read(fd, buf, n);
}

LOOMKIT_EXPORT ssize_t __pread_chk(int fd, void* buf, size_t n, off_t offset, size_t buflen) {
  if (n > buflen) __chk_fail();
  return pread(fd, buf, n, offset);
}

LOOMKIT_EXPORT ssize_t __pread64_chk(int fd, void* buf, size_t n, off_t offset, size_t buflen) {
  if (n > buflen) __chk_fail();
  return pread(fd, buf, n, offset);
}

}  // extern "C"

LOOMKIT_DEFINE_INTERNAL(read);
LOOMKIT_DEFINE_INTERNAL(write);
LOOMKIT_DEFINE_INTERNAL(readv);
LOOMKIT_DEFINE_INTERNAL(writev);
LOOMKIT_DEFINE_INTERNAL(pread64);
LOOMKIT_DEFINE_INTERNAL(pwrite64);
