// write() that blocks only its caller. Before each write the descriptor is
// polled; while it cannot take data the caller waits in the scheduler's
// descriptor set and other threads run. The descriptor's flags are never
// changed (O_NONBLOCK would leak into every process sharing it).

#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cancel.h"
#include "export.h"
#include "raw_io.h"
#include "scheduler.h"

using namespace loomkit;

namespace {

bool writable_now(int fd) {
  pollfd p{fd, POLLOUT, 0};
  int saved = errno;
  int r = poll(&p, 1, 0);
  errno = saved;
  return r != 0;  // ready, or an error that the write itself will report
}

// A pipe, socket or terminal that says it is writable promises room for
// PIPE_BUF bytes only; a larger write goes in pieces so none of them blocks.
bool needs_pieces(int fd, std::size_t n) {
  if (n <= PIPE_BUF) return false;
  struct stat st;
  return fstat(fd, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode);
}

}  // namespace

extern "C" LOOMKIT_EXPORT ssize_t write(int fd, const void* buf, size_t n) {
  // With no other thread that could run meanwhile, blocking the process
  // blocks nobody else.
  test_cancel();
  if (n == 0 || !others_may_run()) return raw_write(fd, buf, n);
  std::size_t piece = needs_pieces(fd, n) ? PIPE_BUF : n;
  std::size_t done = 0;
  while (done < n) {
    if (!writable_now(fd)) {
      wait_writable(fd);
      test_cancel();
      continue;
    }
    std::size_t len = n - done < piece ? n - done : piece;
    long w = raw_write(fd, static_cast<const char*>(buf) + done, len);
    if (w < 0) return done ? static_cast<ssize_t>(done) : -1;
    done += static_cast<std::size_t>(w);
  }
  safe_point();
  return static_cast<ssize_t>(done);
}
