// POSIX timers and message-queue notifications.
//
// The program's timers are the kernel's; loomkit lists them, so that the
// deadlock report can tell whether one could still fire. A SIGEV_THREAD
// notification would have the C library start a kernel thread of its own,
// running the program's function beside loomkit's threads with no lock.
// Instead the kernel is asked to send loomkit's tick signal with a cookie
// naming the notification; the tick handler counts it (notification_fired)
// and the scheduler's tick work wakes the notifier, a loomkit thread of the
// runtime's own, which runs each counted notification's function on a new
// detached loomkit thread, "as if it were the start function of a new
// thread", with the attributes given.
//
// Why a thread of its own: making a thread may call the program's malloc
// (for the new thread's thread-local storage), and the tick handler may have
// interrupted the program inside that malloc. The notifier makes the new
// threads in its own context, where the program's malloc is entered as from
// any other thread: at worst it waits for the malloc's lock. Like the host's
// helper thread it blocks every signal, and it is not counted among the
// threads whose end ends the process.

#include <mqueue.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "arch/raw_syscall.h"
#include "base/export.h"
#include "base/next_definition.h"
#include "base/private_memory.h"
#include "base/raw_io.h"
#include "core/cpu_clock.h"
#include "core/hooks.h"
#include "core/registry.h"
#include "core/scheduler.h"
#include "core/thread_ids.h"
#include "core/tick.h"
#include "posix/threads/thread_attr.h"
#include "posix/time/cpu_timers.h"
#include "posix/time/timers.h"
#include "services/signals/named_threads.h"
#include "services/sleep.h"

namespace loomkit {

volatile bool notifications_due = false;

namespace {

struct Notification {
  void (*function)(sigval);
  sigval value;
  pthread_attr_t attr;
  bool has_attr;
  bool used;
  bool is_timer;  // else a message queue's, which fires once
  timer_t timer;
  mqd_t queue;
  std::uint32_t generation;
  volatile int fired;
};
constexpr std::uint32_t max_notifications = 256;
Notification notifications[max_notifications];

// The program's timers (for the deadlock report), but for SIGEV_NONE ones.
timer_t* timers = nullptr;
std::size_t timer_count = 0, timer_capacity = 0;

void* cookie_of(std::uint32_t slot) {
  return reinterpret_cast<void*>(std::uintptr_t{notifications[slot].generation} << 32 | (slot + 1));
}

// loomkit: signal context
Notification* by_cookie(const void* cookie) {
  auto c = reinterpret_cast<std::uintptr_t>(cookie);
  auto slot = static_cast<std::uint32_t>(c & 0xffffffff) - 1;
  if (slot >= max_notifications) return nullptr;
  Notification* n = &notifications[slot];
  return n->used && n->generation == static_cast<std::uint32_t>(c >> 32) ? n : nullptr;
}

std::uint32_t new_notification(const sigevent* sev) {
  for (std::uint32_t i = 0; i < max_notifications; ++i) {
    Notification& n = notifications[i];
    if (n.used) continue;
    n.function = sev->sigev_notify_function;
    n.value = sev->sigev_value;
    n.has_attr = sev->sigev_notify_attributes != nullptr;
    if (n.has_attr) n.attr = *sev->sigev_notify_attributes;
    n.fired = 0;
    ++n.generation;
    n.used = true;
    return i;
  }
  return max_notifications;
}

void release(Notification& n) {
  n.used = false;
  n.fired = 0;
}

// The kernel's notice for a SIGEV_THREAD notification: loomkit's signal.
sigevent by_signal(std::uint32_t slot) {
  sigevent k{};
  k.sigev_notify = SIGEV_SIGNAL;
  k.sigev_signo = tick_signal;
  k.sigev_value.sival_ptr = cookie_of(slot);
  return k;
}

void* run_notification(void* cookie) {
  Notification* n = by_cookie(cookie);
  if (!n) return nullptr;  // deleted meanwhile
  void (*function)(sigval) = n->function;
  sigval value = n->value;
  if (!n->is_timer) release(*n);
  function(value);
  return nullptr;
}

void remember_timer(timer_t id) {
  if (timer_count == timer_capacity) {
    std::size_t capacity = timer_capacity ? 2 * timer_capacity : 16;
    auto grown = static_cast<timer_t*>(private_resize(timers, timer_capacity * sizeof(timer_t), capacity * sizeof(timer_t)));
    if (!grown) return;
    timers = grown;
    timer_capacity = capacity;
  }
  timers[timer_count++] = id;
}

void forget_timer(timer_t id) {
  for (std::size_t i = 0; i < timer_count; ++i)
    if (timers[i] == id) {
      timers[i] = timers[--timer_count];
      return;
    }
}

int fail(int error) {
  errno = error;
  return -1;
}

long kernel_timer_id(timer_t id) { return static_cast<int>(reinterpret_cast<std::intptr_t>(id)); }

void say_held_back(int error) {
  static bool said = false;
  if (said) return;
  said = true;
  raw_print("loomkit: a SIGEV_THREAD notification waits until a thread can be created (");
  raw_print(strerrordesc_np(error));
  raw_print(")\n");
}

}  // namespace

// loomkit: signal context
void notification_fired(const void* cookie) {
  if (cookie == cpu_alarm_cookie()) {  // a thread's CPU time may have reached a timer's
    cpu_deadline_due = true;
    notifications_due = true;
    return;
  }
  if (Notification* n = by_cookie(cookie)) {
    n->fired = n->fired + 1;
    notifications_due = true;
  }
}

namespace {

Thread* notifier = nullptr;

// False when a thread could not be made: the rest stay due.
bool run_notifications() {
  notifications_due = false;
  for (std::uint32_t i = 0; i < max_notifications; ++i) {
    Notification& n = notifications[i];
    while (n.used && n.fired > 0) {
      n.fired = n.fired - 1;
      pthread_attr_t attr;
      if (n.has_attr)
        attr = n.attr;
      else
        pthread_attr_init(&attr);
      pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
      pthread_t ignored;
      if (int error = create_thread(&ignored, &attr, run_notification, cookie_of(i))) {
        // No thread can be made now (the thread limit, memory): the
        // notification stays due, and the notifier tries again.
        n.fired = n.fired + 1;
        notifications_due = true;
        say_held_back(error);
        return false;
      }
      if (!n.is_timer) break;  // a message queue's fires once
    }
  }
  return true;
}

[[noreturn]] void* notifier_main(void*) {
  constexpr std::int64_t retry_ns = 10'000'000;
  for (;;) {
    if (!notifications_due)
      park(nullptr, WaitKind::notification, nullptr);
    else if (!run_notifications())
      sleep_until(monotonic_ns() + retry_ns);  // until a thread has ended, say
  }
}

// The notifier, made the first time a SIGEV_THREAD notification is asked
// for (in the asking thread's context); EAGAIN when it cannot be made.
int make_notifier() {
  if (notifier) return 0;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  sigset_t all;
  sigfillset(&all);
  pthread_attr_setsigmask_np(&attr, &all);
  pthread_t handle;
  int r = create_thread(&handle, &attr, notifier_main, nullptr);
  pthread_attr_destroy(&attr);
  if (r != 0) return EAGAIN;
  notifier = find_thread(handle);
  uncount_live_thread(notifier);
  return 0;
}

}  // namespace

namespace {

void cpu_timer_fires(std::uint32_t slot) {
  notifications[slot].fired = notifications[slot].fired + 1;
  notifications_due = true;
}

}  // namespace

bool notifications_possible() { return notifier != nullptr; }

void wake_notifier() {
  if (cpu_deadline_due) fire_cpu_timers(cpu_timer_fires);
  if (!notifier) {
    notifications_due = false;  // only CPU-time timers were due
    return;
  }
  if (notifier && notifier->state == ThreadState::blocked &&
      notifier->wait_kind == WaitKind::notification)
    unpark(notifier);
}

void forget_notifications_after_fork() {
  // The child has none of the parent's timers or message-queue
  // registrations, nor the notifier (only the forking thread goes on).
  notifier = nullptr;
  notifications_due = false;
  for (Notification& n : notifications) release(n);
  timer_count = 0;
  forget_cpu_timers_after_fork();
}

bool posix_timer_armed() {
  using gettime_fn = int (*)(timer_t, itimerspec*);
  static gettime_fn gettime = next_definition<gettime_fn>("timer_gettime");
  for (std::size_t i = 0; i < timer_count; ++i) {
    itimerspec left{};
    if (gettime(timers[i], &left) == 0 && (left.it_value.tv_sec || left.it_value.tv_nsec))
      return true;
  }
  return false;
}

}  // namespace loomkit

using namespace loomkit;

extern "C" {

LOOMKIT_EXPORT int timer_create(clockid_t clock, struct sigevent* sev, timer_t* id) noexcept {
  auto create = create_kernel_timer;
  ensure_started();
  if (sev && sev->sigev_notify == SIGEV_SIGNAL && sev->sigev_signo == tick_signal)
    return fail(EINVAL);
  // A loomkit thread's CPU-time clock: loomkit's own timer.
  if (Thread* t = cpu_clock_thread(clock)) {
    std::uint32_t slot = 0;
    if (sev && sev->sigev_notify == SIGEV_THREAD) {
      if (make_notifier() != 0 || (slot = new_notification(sev)) == max_notifications) return fail(EAGAIN);
      notifications[slot].is_timer = true;
      notifications[slot].timer = nullptr;
    }
    int r = cpu_timer_create(t, sev, slot, id);
    if (r && sev && sev->sigev_notify == SIGEV_THREAD) release(notifications[slot]);
    return r ? fail(r) : 0;
  }
  sigevent to_thread;
  pid_t named = 0;
  if (sev && sev->sigev_notify == SIGEV_THREAD_ID) {
    // A loomkit thread's id names the kernel thread they all run on; its
    // signal is routed to the thread named (services/signals/named_threads.h).
    to_thread = *sev;
    named = sev->_sigev_un._tid;
    long k = kernel_id_for(named);
    if (k < 0) return fail(EINVAL);
    to_thread._sigev_un._tid = static_cast<pid_t>(k);
    sev = &to_thread;
  }
  if (!sev || sev->sigev_notify != SIGEV_THREAD) {
    if (create(clock, sev, id) != 0) return -1;
    if (named && thread_of_tid(named)) {
      if (!name_timer_thread(kernel_timer_id(*id), named)) {
        raw_syscall(SYS_timer_delete, kernel_timer_id(*id));
        return fail(EAGAIN);
      }
    } else if (threads_named) {
      forget_timer_thread(kernel_timer_id(*id));  // an id the kernel gave before
    }
    if (!sev || sev->sigev_notify != SIGEV_NONE) remember_timer(*id);
    return 0;
  }
  if (make_notifier() != 0) return fail(EAGAIN);
  std::uint32_t slot = new_notification(sev);
  if (slot == max_notifications) return fail(EAGAIN);
  sigevent k = by_signal(slot);
  if (create(clock, &k, id) != 0) {
    release(notifications[slot]);
    return -1;
  }
  notifications[slot].is_timer = true;
  notifications[slot].timer = *id;
  remember_timer(*id);
  return 0;
}

// The kernel's own timers are the kernel's calls, made directly: the tick
// sets its timer through here, in signal context, where the C library's
// entry could not be looked up. (A C library's id for a kernel timer is the
// kernel's id; the negative ids it gives its SIGEV_THREAD timers never come
// from loomkit's timer_create.)
// loomkit: signal context
LOOMKIT_EXPORT int timer_settime(timer_t id, int flags, const struct itimerspec* value,
                                  struct itimerspec* old) noexcept {
  if (!is_cpu_timer(id))
    return static_cast<int>(as_libc(raw_syscall(SYS_timer_settime, kernel_timer_id(id), flags, value, old)));
  ensure_started();
  int r = cpu_timer_settime(id, flags, value, old);
  return r ? fail(r) : 0;
}

LOOMKIT_EXPORT int timer_gettime(timer_t id, struct itimerspec* value) noexcept {
  if (!is_cpu_timer(id))
    return static_cast<int>(as_libc(raw_syscall(SYS_timer_gettime, kernel_timer_id(id), value)));
  ensure_started();
  int r = cpu_timer_gettime(id, value);
  return r ? fail(r) : 0;
}

LOOMKIT_EXPORT int timer_getoverrun(timer_t id) noexcept {
  if (!is_cpu_timer(id))
    return static_cast<int>(as_libc(raw_syscall(SYS_timer_getoverrun, kernel_timer_id(id))));
  ensure_started();
  int r = cpu_timer_getoverrun(id);
  return r < 0 ? fail(-r) : r;
}

LOOMKIT_EXPORT int timer_delete(timer_t id) noexcept {
  using delete_fn = int (*)(timer_t);
  static delete_fn remove = next_definition<delete_fn>("timer_delete");
  ensure_started();
  if (is_cpu_timer(id)) {
    std::int64_t slot;
    if (int r = cpu_timer_delete(id, &slot)) return fail(r);
    if (slot >= 0) release(notifications[slot]);
    return 0;
  }
  if (remove(id) != 0) return -1;
  forget_timer(id);
  forget_timer_thread(kernel_timer_id(id));
  for (Notification& n : notifications)
    if (n.used && n.is_timer && n.timer == id) release(n);
  return 0;
}

LOOMKIT_EXPORT int mq_notify(mqd_t queue, const struct sigevent* sev) noexcept {
  using notify_fn = int (*)(mqd_t, const sigevent*);
  static notify_fn notify = next_definition<notify_fn>("mq_notify");
  ensure_started();
  if (sev && sev->sigev_notify == SIGEV_SIGNAL && sev->sigev_signo == tick_signal)
    return fail(EINVAL);
  if (!sev || sev->sigev_notify != SIGEV_THREAD) {
    int r = notify(queue, sev);
    if (r == 0 && !sev)
      for (Notification& n : notifications)
        if (n.used && !n.is_timer && n.queue == queue) release(n);
    return r;
  }
  if (make_notifier() != 0) return fail(EAGAIN);
  std::uint32_t slot = new_notification(sev);
  if (slot == max_notifications) return fail(EAGAIN);
  sigevent k = by_signal(slot);
  if (notify(queue, &k) != 0) {
    release(notifications[slot]);
    return -1;
  }
  notifications[slot].is_timer = false;
  notifications[slot].queue = queue;
  return 0;
}

}  // extern "C"
