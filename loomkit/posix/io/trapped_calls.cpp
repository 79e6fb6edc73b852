// The trapped raw calls that may block (services/raw_calls.cpp), served by
// loomkit's own functions of the same names, so that such a call parks only
// its thread.
//
// One table maps a system call number to a function that unpacks the six
// argument registers into the parameters of loomkit's function and turns its
// result (-1 and errno) into the kernel's (-errno): the caller of a raw call
// sees errno untouched. A raw call is no cancellation point (only the C
// library's functions are), so cancellation is held off while it is served:
// a cancel stays pending for the next cancellation point. A call whose
// arguments loomkit's function cannot take as given (a signal set of
// another size, waitid's resource usage) is made in the kernel as asked.

#include <linux/aio_abi.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <array>
#include <cerrno>
#include <type_traits>
#include <utility>

#include "core/scheduler.h"
#include "posix/io/aio_events.h"
#include "posix/io/io_call.h"
#include "posix/libc/internal_calls.h"
#include "services/raw_calls.h"

namespace loomkit {

namespace {

template <typename T>
T from_register(long v) {
  if constexpr (std::is_pointer_v<T>)
    return reinterpret_cast<T>(v);
  else
    return static_cast<T>(v);
}

// The kernel's result of a function that reports as the C library does.
long kernel_result(long r) { return r == -1 ? -errno : r; }

template <auto F>
struct Unpack;

template <typename R, typename... P, bool no_throw, R (*F)(P...) noexcept(no_throw)>
struct Unpack<F> {
  static long call(const long* a) {
    return [a]<std::size_t... I>(std::index_sequence<I...>) {
      return kernel_result(static_cast<long>(F(from_register<P>(a[I])...)));
    }(std::index_sequence_for<P...>{});
  }
};

// The kernel's forms that differ from the C library's.

constexpr long kernel_sigset_size = 8;

// A signal set of any other size is the kernel's EINVAL.
bool kernel_sized(const long* a, int mask, int size) {
  return a[mask] == 0 || a[size] == kernel_sigset_size;
}

long ppoll_call(const long* a) {
  if (!kernel_sized(a, 3, 4)) return raw_call_not_served;
  return Unpack<loomkit_ppoll>::call(a);
}

long epoll_pwait_call(const long* a) {
  if (!kernel_sized(a, 4, 5)) return raw_call_not_served;
  return Unpack<loomkit_epoll_pwait>::call(a);
}

long epoll_pwait2_call(const long* a) {
  if (!kernel_sized(a, 4, 5)) return raw_call_not_served;
  return Unpack<loomkit_epoll_pwait2>::call(a);
}

// pselect6's last argument points to the signal set and its size.
long pselect6_call(const long* a) {
  struct SigArg {
    const sigset_t* set;
    long size;
  };
  SigArg sig{nullptr, kernel_sigset_size};
  // A bad pointer, or a set of another size: the kernel's EFAULT or EINVAL.
  if (a[5] && !copy_in(&sig, reinterpret_cast<const void*>(a[5]), sizeof sig)) return raw_call_not_served;
  if (sig.set && sig.size != kernel_sigset_size) return raw_call_not_served;
  const sigset_t* mask = sig.set;
  return kernel_result(loomkit_pselect(static_cast<int>(a[0]), reinterpret_cast<fd_set*>(a[1]),
                                       reinterpret_cast<fd_set*>(a[2]), reinterpret_cast<fd_set*>(a[3]),
                                       reinterpret_cast<const timespec*>(a[4]), mask));
}

// The kernel's waitid has a fifth argument, the child's resource usage.
long waitid_call(const long* a) {
  if (a[4] != 0) return raw_call_not_served;
  return Unpack<loomkit_waitid>::call(a);
}

// clock_nanosleep returns its error rather than setting errno.
long clock_nanosleep_call(const long* a) {
  return -loomkit_clock_nanosleep(static_cast<clockid_t>(a[0]), static_cast<int>(a[1]),
                                  reinterpret_cast<const timespec*>(a[2]), reinterpret_cast<timespec*>(a[3]));
}

long io_getevents_call(const long* a) {
  return wait_aio_events(static_cast<aio_context_t>(a[0]), a[1], a[2], reinterpret_cast<io_event*>(a[3]),
                         reinterpret_cast<const timespec*>(a[4]));
}

using Server = long (*)(const long* args);

struct Entry {
  long number;
  Server serve;
};

constexpr Entry entries[] = {
    {SYS_read, Unpack<loomkit_read>::call},
    {SYS_write, Unpack<loomkit_write>::call},
    {SYS_readv, Unpack<loomkit_readv>::call},
    {SYS_writev, Unpack<loomkit_writev>::call},
    {SYS_pread64, Unpack<loomkit_pread64>::call},
    {SYS_pwrite64, Unpack<loomkit_pwrite64>::call},
    {SYS_recvfrom, Unpack<loomkit_recvfrom>::call},
    {SYS_sendto, Unpack<loomkit_sendto>::call},
    {SYS_recvmsg, Unpack<loomkit_recvmsg>::call},
    {SYS_sendmsg, Unpack<loomkit_sendmsg>::call},
    {SYS_accept, Unpack<loomkit_accept>::call},
    {SYS_accept4, Unpack<loomkit_accept4>::call},
    {SYS_connect, Unpack<loomkit_connect>::call},
    {SYS_poll, Unpack<loomkit_poll>::call},
    {SYS_ppoll, ppoll_call},
    {SYS_select, Unpack<loomkit_select>::call},
    {SYS_pselect6, pselect6_call},
    {SYS_epoll_wait, Unpack<loomkit_epoll_wait>::call},
    {SYS_epoll_pwait, epoll_pwait_call},
    {SYS_epoll_pwait2, epoll_pwait2_call},
    {SYS_nanosleep, Unpack<loomkit_nanosleep>::call},
    {SYS_clock_nanosleep, clock_nanosleep_call},
    {SYS_wait4, Unpack<loomkit_wait4>::call},
    {SYS_waitid, waitid_call},
    {SYS_io_getevents, io_getevents_call},
};

constexpr long table_size = 512;

constexpr std::array<Server, table_size> make_table() {
  std::array<Server, table_size> t{};
  for (const Entry& e : entries) t[static_cast<std::size_t>(e.number)] = e.serve;
  return t;
}

constexpr std::array<Server, table_size> servers = make_table();

}  // namespace

// loomkit: signal context
bool blocking_raw_call_known(long number) {
  return number >= 0 && number < table_size && servers[static_cast<std::size_t>(number)];
}

long serve_blocking_raw_call(long number, const long* args) {
  if (!blocking_raw_call_known(number)) return raw_call_not_served;
  Thread* self = current;
  bool was_disabled = self->cancel_disabled;
  self->cancel_disabled = true;
  long r = servers[static_cast<std::size_t>(number)](args);
  self->cancel_disabled = was_disabled;
  return r;
}

}  // namespace loomkit
