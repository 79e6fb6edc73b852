// SIGEV_THREAD notifications, from a timer and from a message queue: the
// function runs on a new thread (on loomkit, on the one kernel thread).
#include <dirent.h>
#include <fcntl.h>
#include <mqueue.h>

#include <cerrno>

#ifdef ON_LOOMKIT
#include "base/stats.h"
#endif
#include "signal_probes.h"

namespace probes {
namespace {

// The kernel's threads of the process (each loomkit thread has an id of
// its own: gettid says nothing of them).
int kernel_threads() {
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}
std::atomic<int> notified{0};
std::atomic<int> wrong_value{0};
std::atomic<int> kernel_threads_notified{0};
void notify_function(sigval v) {
  if (v.sival_int != 42) wrong_value = 1;
  kernel_threads_notified = kernel_threads();
  notified.fetch_add(1);
  sem_post(&sem);
}

void sigev_thread_timer() {
  sem_init(&sem, 0, 0);
#ifdef ON_LOOMKIT
  loomkit_stats before;
  loomkit_get_stats(&before);
#endif
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD;
  event.sigev_notify_function = notify_function;
  event.sigev_value.sival_int = 42;
  timer_t timer;
  CHECK(timer_create(CLOCK_MONOTONIC, &event, &timer) == 0);
  itimerspec every{{0, 20'000'000}, {0, 20'000'000}};
  CHECK(timer_settime(timer, 0, &every, nullptr) == 0);
  double t0 = now_ms();
  for (int i = 0; i < 5; ++i)
    while (sem_wait(&sem) != 0 && errno == EINTR) {
    }
  double took = now_ms() - t0;
  CHECK(timer_delete(timer) == 0);
  CHECK(!wrong_value);
  CHECK_MSG(took >= 80 && took < 1000, "five 20 ms periods took %.0f ms", took);
#ifdef ON_LOOMKIT
  // On loomkit threads, all on the process's one kernel thread.
  loomkit_stats after;
  loomkit_get_stats(&after);
  CHECK(after.threads_created - before.threads_created >= 5);
  CHECK(kernel_threads_notified == 1);
#endif
}

void sigev_thread_message_queue() {
  sem_init(&sem, 0, 0);
  char name[64];
  std::snprintf(name, sizeof name, "/loomkit-probe-%d", int(getpid()));
  mq_attr attr{};
  attr.mq_maxmsg = 4;
  attr.mq_msgsize = 16;
  mqd_t q = mq_open(name, O_CREAT | O_RDWR, 0600, &attr);
  CHECK(q != mqd_t(-1));
  mq_unlink(name);
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD;
  event.sigev_notify_function = notify_function;
  event.sigev_value.sival_int = 42;
  CHECK(mq_notify(q, &event) == 0);
  CHECK(mq_send(q, "hello", 5, 0) == 0);
  while (sem_wait(&sem) != 0 && errno == EINTR) {
  }
  CHECK(notified == 1 && !wrong_value);
  char buf[16];
  CHECK(mq_receive(q, buf, sizeof buf, nullptr) == 5);
  // Once only: a second message without a new mq_notify calls nobody.
  CHECK(mq_send(q, "again", 5, 0) == 0);
  usleep(100'000);
  CHECK(notified == 1);
  mq_close(q);
#ifdef ON_LOOMKIT
  CHECK(kernel_threads_notified == 1);
#endif
}

// One-shot notifications, each waited for at once: the timer is disarmed
// when its notification comes, so only that notification can end the wait.
// A thousand idle timers make the runtime's look at the timers (the
// deadlock check before the idle wait) long enough for a notification to
// come in the middle of it, most rounds.
void one_shot_notifications_each_awaited() {
  sem_init(&sem, 0, 0);
  constexpr int idle_timers = 1000;
  static timer_t idle[idle_timers];
  sigevent quiet{};
  quiet.sigev_notify = SIGEV_SIGNAL;
  quiet.sigev_signo = SIGUSR2;
  for (timer_t& t : idle) CHECK(timer_create(CLOCK_MONOTONIC, &quiet, &t) == 0);
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD;
  event.sigev_notify_function = notify_function;
  event.sigev_value.sival_int = 42;
  timer_t timer;
  CHECK(timer_create(CLOCK_MONOTONIC, &event, &timer) == 0);
  for (int round = 0; round < 40; ++round) {
    itimerspec once{{0, 0}, {0, (round % 10 + 1) * 100'000}};
    CHECK(timer_settime(timer, 0, &once, nullptr) == 0);
    while (sem_wait(&sem) != 0 && errno == EINTR) {
    }
  }
  CHECK(timer_delete(timer) == 0);
  for (timer_t t : idle) timer_delete(t);
  CHECK(!wrong_value);
}

}  // namespace

Probes sigev_thread_probes() {
  return {
      {"sigev_thread_timer", sigev_thread_timer},
      {"one_shot_notifications_each_awaited", one_shot_notifications_each_awaited},
      {"sigev_thread_message_queue", sigev_thread_message_queue},
  };
}

}  // namespace probes
