// What is known of the descriptors' O_DIRECT (direct_io.h).

#include "posix/io/direct_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cstdint>
#include <cstring>

#include "arch/raw_syscall.h"
#include "base/export.h"

namespace loomkit {

namespace {

constexpr int remembered = 1 << 16;
// Bit fd: the descriptor is known to go through the page cache.
std::uint64_t known_cached[remembered / 64];

bool bypasses_cache(int fd) {
  long flags = raw_syscall(SYS_fcntl, fd, F_GETFL);
  if (flags < 0 || !(flags & O_DIRECT)) return false;
  // O_DIRECT on a pipe is packet mode, which waits like any pipe.
  struct stat st;
  if (raw_syscall(SYS_fstat, fd, reinterpret_cast<long>(&st)) < 0) return false;
  return S_ISREG(st.st_mode) || S_ISBLK(st.st_mode);
}

}  // namespace

bool direct_io(int fd) {
  bool rememberable = fd >= 0 && fd < remembered;
  if (LOOMKIT_LIKELY(rememberable) && (known_cached[fd / 64] >> (fd % 64) & 1)) return false;
  if (bypasses_cache(fd)) return true;
  if (rememberable) known_cached[fd / 64] |= std::uint64_t{1} << (fd % 64);
  return false;
}

void forget_direct_io(int fd) {
  if (fd < 0 || fd >= remembered) return;
  known_cached[fd / 64] &= ~(std::uint64_t{1} << (fd % 64));
}

void note_opened(int fd, int flags) {
  if (flags & O_DIRECT)
    forget_direct_io(fd);
  else if (fd >= 0 && fd < remembered)
    known_cached[fd / 64] |= std::uint64_t{1} << (fd % 64);
}

void forget_all_direct_io() { std::memset(known_cached, 0, sizeof known_cached); }

}  // namespace loomkit
