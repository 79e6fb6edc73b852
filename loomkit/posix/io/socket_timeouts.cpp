// What is known of the descriptors' socket time-outs (io_call.h).

#include <sys/socket.h>
#include <sys/syscall.h>

#include <cstring>

#include "base/export.h"
#include "posix/io/direct_io.h"
#include "posix/io/io_call.h"

namespace loomkit {

namespace {

// 65536 descriptors, one bit each, make 1024 words per table. Higher numbers work too but are
// asked about every time.
constexpr int remembered = 1 << 16;
// Bit fd: the descriptor is known to have no such time-out.
std::uint64_t no_receive_timeout[remembered / 64];
std::uint64_t no_send_timeout[remembered / 64];

std::uint64_t* bits_for(int option) { return option == SO_RCVTIMEO ? no_receive_timeout : no_send_timeout; }

}  // namespace

// Turns the socket's time-out into a deadline counted from now. Only its absence is remembered:
// descriptor 130 is bit 2 of word 2.
std::int64_t socket_deadline(int fd, int option) {
  std::uint64_t* known = bits_for(option);
  bool rememberable = fd >= 0 && fd < remembered;
  if (rememberable && (known[fd / 64] >> (fd % 64) & 1)) return no_deadline;
  timeval tv{};
  socklen_t len = sizeof tv;
  long r = raw_syscall(SYS_getsockopt, fd, SOL_SOCKET, option, reinterpret_cast<long>(&tv),
                       reinterpret_cast<long>(&len));
  // A zero time-out means none, and a file that is no socket cannot have one, so both are
  // remembered. Other errors are not.
  if (r == -ENOTSOCK || (r == 0 && tv.tv_sec == 0 && tv.tv_usec == 0)) {
    if (rememberable) known[fd / 64] |= std::uint64_t{1} << (fd % 64);
    return no_deadline;
  }
  if (r < 0) return no_deadline;
  // Microseconds become nanoseconds: 1.5 s arrives as 1 and 500000, and gives 500000000 ns.
  return deadline_after(timespec{tv.tv_sec, tv.tv_usec * 1000});
}

void forget_descriptor(int fd) {
  forget_direct_io(fd);
  if (fd < 0 || fd >= remembered) return;
  std::uint64_t mask = ~(std::uint64_t{1} << (fd % 64));
  no_receive_timeout[fd / 64] &= mask;
  no_send_timeout[fd / 64] &= mask;
}

void forget_all_descriptors() {
  forget_all_direct_io();
  std::memset(no_receive_timeout, 0, sizeof no_receive_timeout);
  std::memset(no_send_timeout, 0, sizeof no_send_timeout);
}

}  // namespace loomkit
