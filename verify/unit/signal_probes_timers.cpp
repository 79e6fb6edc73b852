// Timers whose handlers post or note: an alarm ends a wait every thread is
// parked in, and a blocking call sees its handler's work before it returns.
#include <poll.h>
#include <sys/time.h>

#include <cerrno>

#include "signal_probes.h"

namespace probes {
namespace {

// Every thread parked, an alarm's handler posts: the wait ends, no deadlock.
void alarm_handler_posts() {
  sem_init(&sem, 0, 0);
  on(SIGALRM, post_in_handler);
  alarm(1);
  int r;
  while ((r = sem_wait(&sem)) == -1 && errno == EINTR) {
  }
  CHECK(r == 0);
  itimerval every{{0, 20'000}, {0, 20'000}};
  setitimer(ITIMER_REAL, &every, nullptr);
  for (int i = 0; i < 10; ++i)
    while ((r = sem_wait(&sem)) == -1 && errno == EINTR) {
    }
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
}

// With no other thread, a blocking call goes to the kernel as it is; a
// signal's handler still runs before the call returns, as on the host: a
// read cut short by an alarm finds the handler's flag set, and a loop that
// polls until the handler has written to a pipe (the self-pipe pattern, as
// a debugger waits for SIGCHLD) ends.
volatile sig_atomic_t alarm_rang = 0;
int self_pipe[2];
void note_alarm(int) { alarm_rang = 1; }
void write_self_pipe(int) {
  char c = 1;
  (void)!write(self_pipe[1], &c, 1);
}

void kernel_call_runs_handler_first() {
  int p[2];
  CHECK(pipe(p) == 0);
  on(SIGALRM, note_alarm);  // no SA_RESTART: the read ends with EINTR
  itimerval once{{0, 0}, {0, 100'000}};
  setitimer(ITIMER_REAL, &once, nullptr);
  char c;
  ssize_t n = read(p[0], &c, 1);
  CHECK_MSG(n == -1 && errno == EINTR, "read gave %zd (errno %d)", n, errno);
  CHECK_MSG(alarm_rang, "read returned before the handler ran");

  CHECK(pipe(self_pipe) == 0);
  on(SIGALRM, write_self_pipe, SA_RESTART);
  setitimer(ITIMER_REAL, &once, nullptr);
  pollfd fd{self_pipe[0], POLLIN, 0};
  int r;
  while ((r = poll(&fd, 1, -1)) == -1 && errno == EINTR) {
  }
  CHECK_MSG(r == 1 && (fd.revents & POLLIN), "poll gave %d", r);
}

}  // namespace

Probes timer_probes() {
  return {
      {"alarm_handler_posts", alarm_handler_posts},
      {"kernel_call_runs_handler_first", kernel_call_runs_handler_first},
  };
}

}  // namespace probes
