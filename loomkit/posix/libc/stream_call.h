// What every interposed stdio call shares: it waits while another thread
// holds its stream, and before the C library's call touches a descriptor
// that is not ready it parks until the descriptor is, holding the stream.
//
// The C library's stdio reaches the kernel through its own internal calls,
// past loomkit's read and write, so a read of an empty pipe or a flush into
// a full one would block the process. Its buffer is public (<stdio.h>'s
// struct _IO_FILE): a call that the buffer can serve needs no wait, and one
// that cannot waits first, so that the C library's single transfer finds
// the descriptor ready. A call that makes no switch needs no lock: nothing
// else runs during it.
#pragma once

#include <poll.h>
#include <stdio.h>
#include <wchar.h>

#include <cerrno>
#include <cstddef>

#include "core/hooks.h"
#include "core/scheduler.h"
#include "core/thread.h"
#include "posix/io/io_call.h"
#include "posix/libc/stdio_locks.h"

namespace loomkit {

// The C library's flags of a stream, as its ABI has them (<stdio.h> names
// only the end-of-file and error bits).
constexpr int stream_unbuffered = 0x0002;
constexpr int stream_no_reads = 0x0004;
constexpr int stream_no_writes = 0x0008;
constexpr int stream_eof = _IO_EOF_SEEN;
constexpr int stream_error = _IO_ERR_SEEN;
constexpr int stream_in_backup = 0x0100;
constexpr int stream_line_buffered = 0x0200;
constexpr int stream_putting = 0x0800;

// Bytes the current get area holds.
inline std::size_t input_here(const FILE* f) {
  return f->_IO_read_ptr < f->_IO_read_end ? static_cast<std::size_t>(f->_IO_read_end - f->_IO_read_ptr) : 0;
}

// Whether a read can be served without the descriptor: bytes in the get
// area, in the main area behind an ungetc's backup area, or characters a
// wide stream has converted already. A wide stream's own get area is the
// first two pointers of its wide data, which the C library lays out as it
// lays out FILE's (its put area: wide_put_room).
inline bool input_buffered(const FILE* f) {
  if (input_here(f)) return true;
  if ((f->_flags & stream_in_backup) && f->_IO_save_base < f->_IO_save_end) return true;
  if (f->_mode > 0 && f->_wide_data) {
    auto wide = reinterpret_cast<wchar_t* const*>(f->_wide_data);
    if (wide[0] < wide[1]) return true;
  }
  return false;
}

// Whether a wide stream's put area has room for a character. Its wide data
// starts with the pointers FILE starts with, in the same order.
inline bool wide_put_room(const FILE* f) {
  if (!f->_wide_data) return false;
  auto wide = reinterpret_cast<wchar_t* const*>(f->_wide_data);
  return wide[4] < wide[5];  // _IO_write_ptr, _IO_write_end
}

// Room left for output before the buffer must be written out; 0 while the
// stream has no buffer yet.
inline std::size_t output_room(const FILE* f) {
  if (!f->_IO_buf_base) return 0;
  const char* from = (f->_flags & stream_putting) ? f->_IO_write_ptr : f->_IO_buf_base;
  return f->_IO_buf_end > from ? static_cast<std::size_t>(f->_IO_buf_end - from) : 0;
}

inline bool output_pending(const FILE* f) {
  return (f->_flags & stream_putting) && f->_IO_write_ptr > f->_IO_write_base;
}

// Room left before the put area's end: what a byte-oriented, fully buffered
// stream takes without a transfer (a line-buffered or unbuffered stream's
// put area ends where it starts, so every call there looks further).
inline std::size_t put_area_room(const FILE* f) {
  return f->_IO_write_ptr < f->_IO_write_end ? static_cast<std::size_t>(f->_IO_write_end - f->_IO_write_ptr) : 0;
}

// One stdio call on `f`. A call that its stream's buffer serves cannot
// switch: it needs no lock, and no other thread can come in during it. One
// that may transfer holds the stream for the rest of its length, since the
// transfer may run code that switches (a cookie stream's functions, the
// program's malloc as the buffer is made) or wait for the descriptor.
class StreamCall {
 public:
  explicit StreamCall(FILE* f) : f_(f) {
    if (LOOMKIT_UNLIKELY(held_streams != 0)) hold();
  }
  ~StreamCall() {
    if (held_) unlock_stream(f_);
  }
  StreamCall(const StreamCall&) = delete;
  StreamCall& operator=(const StreamCall&) = delete;

  // Whether the call goes in pieces that each wait for the descriptor: it
  // has one, and another thread could run meanwhile (otherwise the C
  // library's call blocks nobody else).
  bool in_pieces() const { return f_->_fileno >= 0 && others_may_run() && may_switch(); }

  // Before a C library call that may read the descriptor or make the
  // buffer. No wait at end of file (it stays there) nor on a stream that
  // cannot read: the call returns at once. False when a caught signal whose
  // handler has no SA_RESTART ended the wait: the call then fails as its
  // transfer would have on the host, with EINTR and the stream's error set.
  [[nodiscard]] bool before_read() {
    hold();
    return (f_->_flags & (stream_eof | stream_no_reads)) || wait(POLLIN, WaitKind::read);
  }
  [[nodiscard]] bool before_write() {
    hold();
    return (f_->_flags & stream_no_writes) || wait(POLLOUT, WaitKind::write);
  }
  // fclose and pclose end the stream whatever comes: a signal does not end
  // their wait.
  void before_closing_write() {
    while (!before_write()) {
    }
  }
  // Before a call that may transfer without waiting for the descriptor
  // first (a seek that flushes).
  void hold() {
    if (held_ || !may_switch()) return;
    lock_stream(f_);
    held_ = true;
  }

  // After fclose: the stream's lock goes with it.
  void closed() {
    if (held_) drop_stream(f_);
    held_ = false;
  }

 private:
  // A stdio call from loomkit's own reports (whose thread is not running)
  // never parks, nor one from a signal handler that cannot hand the
  // processor over (core/scheduler.cpp, invariant 11).
  static bool may_switch() {
    return current->state == ThreadState::running &&
           (!handlers_active || !caller_in_handler() || handlers_may_hand_over());
  }

  bool wait(short events, WaitKind kind) {
    int fd = f_->_fileno;
    if (fd < 0 || !others_may_run() || !may_switch()) return true;
    for (;;) {
      long r = poll_now(fd, events);
      if (r != 0) return true;  // ready, or an error the C library's call will meet
      if (descriptor_nonblocking(fd)) return true;  // EAGAIN from the call, as on the host
      IoWake why = wait_for_fd(fd, events, no_deadline, kind);
      if (why == IoWake::ready || why == IoWake::closed) return true;
      if (why == IoWake::restart) continue;
      // A cancel acts with the stream let go; else a signal's handler has run.
      unlock_stream(f_);
      held_ = false;
      test_cancel();
      hold();
      f_->_flags |= stream_error;
      errno = EINTR;
      return false;
    }
  }

  FILE* f_;
  bool held_ = false;
};

}  // namespace loomkit
