// Opening, closing and syncing descriptors.
//
// open and close are cancellation points. A close (or a dup2 onto a
// descriptor) leaves a call blocked on that descriptor in another thread
// going on with the open file it started on, as on the host: a ring
// operation holds the file in the kernel, and a readiness wait is handed a
// duplicate of the descriptor first (io_descriptor_closing), never the
// number, which may be reused by the time it runs. A poll or select on the
// descriptor ends at once, its answer naming the closed descriptor. fsync and
// fdatasync run on the ring where there is one, so that others run while
// the device works.

#include <fcntl.h>
#include <liburing.h>
#include <stdarg.h>
#include <unistd.h>

#include "base/export.h"
#include "core/thread_ids.h"
#include "services/signals/named_threads.h"
#include "posix/io/direct_io.h"
#include "posix/io/io_call.h"

using namespace loomkit;

namespace {

bool takes_mode(int flags) { return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE; }

long open_at(int dirfd, const char* path, int flags, mode_t mode) {
  test_cancel();
  long r = raw_syscall(SYS_openat, dirfd, reinterpret_cast<long>(path), flags, mode);
  // The number may have been freed past loomkit (the C library's fclose).
  if (r >= 0) {
    forget_descriptor(static_cast<int>(r));
    note_opened(static_cast<int>(r), flags);
  }
  return as_libc(r);
}

struct Sync {
  int fd;
  unsigned flags;
};

void prepare_sync(io_uring_sqe* sqe, const void* arg) {
  auto s = static_cast<const Sync*>(arg);
  io_uring_prep_fsync(sqe, s->fd, s->flags);
}

long sync_descriptor(int fd, bool data_only) {
  test_cancel();
  if (block_in_kernel() || !ring_available()) {
    long r = raw_syscall(data_only ? SYS_fdatasync : SYS_fsync, fd);
    tick_again_if_needed();
    return as_libc(r);
  }
  Sync s{fd, data_only ? IORING_FSYNC_DATASYNC : 0u};
  long r = ring_run(prepare_sync, &s);
  if (r == ring_gone) r = raw_syscall(data_only ? SYS_fdatasync : SYS_fsync, fd);
  return as_libc(r);
}

// fcntl's work once its argument is read.
int control_descriptor(int fd, int cmd, long arg) {
  f_owner_ex owner;
  pid_t named = 0;  // F_OWNER_TID: the thread the program named
  if (cmd == F_SETOWN_EX && arg && reinterpret_cast<const f_owner_ex*>(arg)->type == F_OWNER_TID) {
    // A loomkit thread's id names the kernel thread they all run on.
    owner = *reinterpret_cast<const f_owner_ex*>(arg);
    named = owner.pid;
    long k = kernel_id_for(owner.pid);
    if (k < 0) return static_cast<int>(as_libc(-ESRCH));
    owner.pid = static_cast<pid_t>(k);
    arg = reinterpret_cast<long>(&owner);
  }
  long r = raw_syscall(SYS_fcntl, fd, cmd, arg);
  if (r >= 0) {
    // Its signal goes to the thread named (services/signals/named_threads.h).
    if (named && thread_of_tid(named)) {
      if (!name_descriptor_thread(fd, named)) r = -EAGAIN;
    } else if (cmd == F_SETOWN_EX || cmd == F_SETOWN) {
      forget_descriptor_thread(fd);
    } else if (cmd == F_SETSIG) {
      descriptor_signal_chosen(fd);
    } else if (cmd == F_GETSIG) {
      r = descriptor_signal(fd, static_cast<int>(r));
    } else if (cmd == F_GETOWN_EX && arg) {
      // The kernel says its own thread; the program named one of loomkit's.
      auto got = reinterpret_cast<f_owner_ex*>(arg);
      pid_t tid = descriptor_owner(fd);
      if (tid && got->type == F_OWNER_TID && got->pid == kernel_tid()) got->pid = tid;
    }
  }
  if (r >= 0 && (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC)) forget_descriptor(static_cast<int>(r));
  if (r >= 0 && cmd == F_SETFL) forget_direct_io(fd);
  return static_cast<int>(as_libc(r));
}

}  // namespace

extern "C" {

LOOMKIT_EXPORT int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (takes_mode(flags)) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  return static_cast<int>(open_at(AT_FDCWD, path, flags, mode));
}

LOOMKIT_EXPORT int openat(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (takes_mode(flags)) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  return static_cast<int>(open_at(dirfd, path, flags, mode));
}

// On x86-64 files are always opened with large-file offsets: the 64 names
// are the same calls.
LOOMKIT_EXPORT int open64(const char* path, int flags, ...) __attribute__((alias("open")));
LOOMKIT_EXPORT int openat64(int dirfd, const char* path, int flags, ...) __attribute__((alias("openat")));

LOOMKIT_EXPORT int creat(const char* path, mode_t mode) {
  return static_cast<int>(open_at(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode));
}

LOOMKIT_EXPORT int creat64(const char* path, mode_t mode) { return creat(path, mode); }

LOOMKIT_EXPORT int close(int fd) {
  // A vfork child's descriptors are its own; the engine's are the parent's.
  if (LOOMKIT_UNLIKELY(vfork_child)) return static_cast<int>(as_libc(raw_syscall(SYS_close, fd)));
  test_cancel();
  io_flush_submissions();
  io_descriptor_closing(fd);
  long r = raw_syscall(SYS_close, fd);
  // Linux frees the descriptor even when close reports EINTR or EIO.
  if (r != -EBADF) {
    io_descriptor_closed(fd);
    forget_descriptor(fd);
  }
  return static_cast<int>(as_libc(r));
}

LOOMKIT_EXPORT int dup2(int from, int to) {
  if (LOOMKIT_UNLIKELY(vfork_child)) return static_cast<int>(as_libc(raw_syscall(SYS_dup2, from, to)));
  io_flush_submissions();
  if (from != to) io_descriptor_closing(to);
  long r = raw_syscall(SYS_dup2, from, to);
  if (r >= 0 && from != to) io_descriptor_closed(to);
  if (r >= 0) forget_descriptor(to);
  return static_cast<int>(as_libc(r));
}

LOOMKIT_EXPORT int dup3(int from, int to, int flags) {
  if (LOOMKIT_UNLIKELY(vfork_child)) return static_cast<int>(as_libc(raw_syscall(SYS_dup3, from, to, flags)));
  io_flush_submissions();
  io_descriptor_closing(to);
  long r = raw_syscall(SYS_dup3, from, to, flags);
  if (r >= 0) {
    io_descriptor_closed(to);
    forget_descriptor(to);
  }
  return static_cast<int>(as_libc(r));
}

LOOMKIT_EXPORT int dup(int fd) {
  long r = raw_syscall(SYS_dup, fd);
  if (r >= 0) forget_descriptor(static_cast<int>(r));
  return static_cast<int>(as_libc(r));
}

// fcntl only to learn of descriptors it duplicates and of flags it sets;
// every command goes to the kernel as given. (F_SETLKW blocks the process,
// as any lock wait in the kernel does.) fcntl64 is the same call on x86-64.
LOOMKIT_EXPORT int fcntl(int fd, int cmd, ...) {
  va_list args;
  va_start(args, cmd);
  long arg = va_arg(args, long);
  va_end(args);
  return control_descriptor(fd, cmd, arg);
}

LOOMKIT_EXPORT int fcntl64(int fd, int cmd, ...) {
  va_list args;
  va_start(args, cmd);
  long arg = va_arg(args, long);
  va_end(args);
  return control_descriptor(fd, cmd, arg);
}

LOOMKIT_EXPORT int fsync(int fd) { return static_cast<int>(sync_descriptor(fd, false)); }

LOOMKIT_EXPORT int fdatasync(int fd) { return static_cast<int>(sync_descriptor(fd, true)); }

}  // extern "C"
