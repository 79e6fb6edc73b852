// POSIX asynchronous I/O served by loomkit threads.
//
// Each request gets a detached loomkit thread of its own that makes the
// transfer with loomkit's pread / pwrite / fsync: it parks in the I/O engine
// like any other thread (a cold file read runs on the ring), so no kernel
// thread is ever started behind the program's back. The request's state
// lives where the C library keeps it, in the aiocb's __error_code and
// __return_value. A request whose thread has not started yet can be
// cancelled; one under way cannot (AIO_NOTCANCELED), as with the host's.

#include <aio.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/export.h"
#include "posix/io/io_call.h"
#include "services/cancel_point.h"

using namespace loomkit;

namespace {

enum class Op : std::uint8_t { read, write, fsync, fdatasync };

struct Group;

struct Request {
  aiocb* cb;
  Op op;
  bool started = false;
  bool cancelled = false;
  Group* group = nullptr;  // lio_listio's, when it has one
  Request* next = nullptr;
};

// lio_listio's requests: what is left, and who waits or is told.
struct Group {
  int left;
  Thread* waiter = nullptr;  // LIO_WAIT
  sigevent notify{};         // LIO_NOWAIT
};

Request* in_flight = nullptr;  // every request not yet complete
ThreadQueue suspended;         // threads in aio_suspend

void forget(Request* r) {
  for (Request** p = &in_flight; *p; p = &(*p)->next) {
    if (*p == r) {
      *p = r->next;
      return;
    }
  }
}

void tell(const sigevent& ev) {
  if (ev.sigev_notify == SIGEV_SIGNAL) {
    sigqueue(getpid(), ev.sigev_signo, ev.sigev_value);
  } else if (ev.sigev_notify == SIGEV_THREAD && ev.sigev_notify_function) {
    // Already on a thread of its own: the request's.
    ev.sigev_notify_function(ev.sigev_value);
  }
}

long transfer(const Request& r) {
  aiocb* cb = r.cb;
  auto buf = const_cast<void*>(cb->aio_buf);
  long n = -1;
  switch (r.op) {
    case Op::read:
      n = pread(cb->aio_fildes, buf, cb->aio_nbytes, cb->aio_offset);
      if (n < 0 && errno == ESPIPE) n = read(cb->aio_fildes, buf, cb->aio_nbytes);
      break;
    case Op::write: {
      long flags = raw_syscall(SYS_fcntl, cb->aio_fildes, F_GETFL);
      if (flags >= 0 && (flags & O_APPEND)) {
        n = write(cb->aio_fildes, buf, cb->aio_nbytes);
      } else {
        n = pwrite(cb->aio_fildes, buf, cb->aio_nbytes, cb->aio_offset);
        if (n < 0 && errno == ESPIPE) n = write(cb->aio_fildes, buf, cb->aio_nbytes);
      }
      break;
    }
    case Op::fsync:
      n = fsync(cb->aio_fildes);
      break;
    case Op::fdatasync:
      n = fdatasync(cb->aio_fildes);
      break;
  }
  return n < 0 ? -errno : n;
}

// Completes a request: its status, its waiters, its notification. The
// record itself belongs to its thread, which frees it.
void finish(Request* r, long result) {
  aiocb* cb = r->cb;
  cb->__return_value = result < 0 ? -1 : result;
  cb->__error_code = result < 0 ? static_cast<int>(-result) : 0;
  forget(r);
  // The notifications first: a thread that aio_suspend lets go finds them done.
  sigevent ev = cb->aio_sigevent;
  Group* g = r->group;
  tell(ev);
  if (g && --g->left == 0) {
    if (g->waiter) {
      if (g->waiter->state == ThreadState::blocked && g->waiter->wait_object == g) unpark(g->waiter);
    } else {
      tell(g->notify);
      std::free(g);
    }
  }
  unpark_all_waiting_on(suspended, nullptr);
}

void* serve(void* arg) {
  auto r = static_cast<Request*>(arg);
  if (!r->cancelled) {  // else aio_cancel has finished it already
    r->started = true;
    // The request must complete: no cancel of the program's may end its thread.
    int old;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    finish(r, transfer(*r));
  }
  std::free(r);
  return nullptr;
}

int submit(aiocb* cb, Op op, Group* group = nullptr) {
  if (cb->aio_reqprio < 0 || cb->aio_reqprio > AIO_PRIO_DELTA_MAX) {
    cb->__error_code = EINVAL;
    cb->__return_value = -1;
    errno = EINVAL;
    return -1;
  }
  auto r = static_cast<Request*>(std::malloc(sizeof(Request)));
  if (!r) {
    errno = EAGAIN;
    return -1;
  }
  *r = Request{cb, op};
  r->group = group;
  cb->__error_code = EINPROGRESS;
  cb->__return_value = 0;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int e = pthread_create(&thread, &attr, serve, r);
  pthread_attr_destroy(&attr);
  if (e != 0) {
    std::free(r);
    cb->__error_code = EAGAIN;
    cb->__return_value = -1;
    errno = EAGAIN;
    return -1;
  }
  r->next = in_flight;
  in_flight = r;
  return 0;
}

bool any_done(const aiocb* const list[], int n) {
  for (int i = 0; i < n; ++i)
    if (list[i] && list[i]->__error_code != EINPROGRESS) return true;
  return false;
}

}  // namespace

extern "C" {

LOOMKIT_EXPORT int aio_read(struct aiocb* cb) { return submit(cb, Op::read); }
LOOMKIT_EXPORT int aio_write(struct aiocb* cb) { return submit(cb, Op::write); }

LOOMKIT_EXPORT int aio_fsync(int op, struct aiocb* cb) {
  if (op != O_SYNC && op != O_DSYNC) {
    errno = EINVAL;
    return -1;
  }
  if (raw_syscall(SYS_fcntl, cb->aio_fildes, F_GETFL) < 0) {
    errno = EBADF;
    return -1;
  }
  return submit(cb, op == O_SYNC ? Op::fsync : Op::fdatasync);
}

LOOMKIT_EXPORT int aio_error(const struct aiocb* cb) { return cb->__error_code; }

LOOMKIT_EXPORT ssize_t aio_return(struct aiocb* cb) { return cb->__return_value; }

LOOMKIT_EXPORT int aio_suspend(const struct aiocb* const list[], int n, const struct timespec* timeout) {
  test_cancel();
  std::int64_t deadline = no_deadline;
  if (timeout) {
    if (!valid_timespec(timeout) || timeout->tv_sec < 0) {
      errno = EINVAL;
      return -1;
    }
    deadline = deadline_after(*timeout);
  }
  while (!any_done(list, n)) {
    Thread* self = current;
    Wake w = park(&suspended, WaitKind::aio, nullptr, deadline);
    if (w != Wake::unparked && !any_done(list, n)) {
      errno = w == Wake::signal ? EINTR : EAGAIN;  // a signal's handler ran
      return -1;
    }
    // A cancel takes the thread out of the queue without the requests'
    // completion: it acts here.
    if (self->cancel_pending) test_cancel();
  }
  return 0;
}

LOOMKIT_EXPORT int aio_cancel(int fd, struct aiocb* cb) {
  if (raw_syscall(SYS_fcntl, fd, F_GETFL) < 0) {
    errno = EBADF;
    return -1;
  }
  if (cb && cb->aio_fildes != fd) {
    errno = EINVAL;
    return -1;
  }
  bool any = false, running = false;
  for (Request* r = in_flight; r;) {
    Request* next = r->next;
    if (r->cb->aio_fildes == fd && (!cb || r->cb == cb)) {
      any = true;
      if (r->started) {
        running = true;
      } else {
        r->cancelled = true;  // its thread ends at once when it runs
        finish(r, -ECANCELED);
      }
    }
    r = next;
  }
  if (!any) return AIO_ALLDONE;
  return running ? AIO_NOTCANCELED : AIO_CANCELED;
}

LOOMKIT_EXPORT int lio_listio(int mode, struct aiocb* const list[], int n, struct sigevent* sig) {
  if ((mode != LIO_WAIT && mode != LIO_NOWAIT) || n < 0) {
    errno = EINVAL;
    return -1;
  }
  auto g = static_cast<Group*>(std::malloc(sizeof(Group)));
  if (!g) {
    errno = EAGAIN;
    return -1;
  }
  *g = Group{1};  // held until every request is submitted
  if (mode == LIO_NOWAIT && sig) g->notify = *sig;
  if (mode == LIO_NOWAIT && !sig) g->notify.sigev_notify = SIGEV_NONE;
  bool failed = false;
  for (int i = 0; i < n; ++i) {
    aiocb* cb = list[i];
    if (!cb || cb->aio_lio_opcode == LIO_NOP) continue;
    if (cb->aio_lio_opcode != LIO_READ && cb->aio_lio_opcode != LIO_WRITE) {
      cb->__error_code = EINVAL;
      cb->__return_value = -1;
      failed = true;
      continue;
    }
    ++g->left;
    if (submit(cb, cb->aio_lio_opcode == LIO_READ ? Op::read : Op::write, g) != 0) {
      --g->left;
      failed = true;
    }
  }
  if (mode == LIO_WAIT) {
    g->waiter = current;
    if (--g->left > 0) {
      while (g->left > 0) park(nullptr, WaitKind::file_io, g);
    }
    std::free(g);
    for (int i = 0; i < n && !failed; ++i)
      if (list[i] && list[i]->aio_lio_opcode != LIO_NOP && list[i]->__error_code != 0) failed = true;
  } else if (--g->left == 0) {
    tell(g->notify);
    std::free(g);
  }
  if (failed) {
    errno = EIO;
    return -1;
  }
  return 0;
}

// The large-file names: the same layout on this platform.
static_assert(sizeof(aiocb64) == sizeof(aiocb));
LOOMKIT_EXPORT int aio_read64(struct aiocb64* cb) { return aio_read(reinterpret_cast<aiocb*>(cb)); }
LOOMKIT_EXPORT int aio_write64(struct aiocb64* cb) { return aio_write(reinterpret_cast<aiocb*>(cb)); }
LOOMKIT_EXPORT int aio_fsync64(int op, struct aiocb64* cb) { return aio_fsync(op, reinterpret_cast<aiocb*>(cb)); }
LOOMKIT_EXPORT int aio_error64(const struct aiocb64* cb) { return aio_error(reinterpret_cast<const aiocb*>(cb)); }
LOOMKIT_EXPORT ssize_t aio_return64(struct aiocb64* cb) { return aio_return(reinterpret_cast<aiocb*>(cb)); }
LOOMKIT_EXPORT int aio_suspend64(const struct aiocb64* const list[], int n, const struct timespec* timeout) {
  return aio_suspend(reinterpret_cast<const aiocb* const*>(list), n, timeout);
}
LOOMKIT_EXPORT int aio_cancel64(int fd, struct aiocb64* cb) { return aio_cancel(fd, reinterpret_cast<aiocb*>(cb)); }
LOOMKIT_EXPORT int lio_listio64(int mode, struct aiocb64* const list[], int n, struct sigevent* sig) {
  return lio_listio(mode, reinterpret_cast<aiocb* const*>(list), n, sig);
}

}  // extern "C"
