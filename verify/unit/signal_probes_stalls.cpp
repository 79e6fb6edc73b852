// Nothing can run, yet a signal may still come: the process waits for it in
// silence, as on the host.
#include <fcntl.h>
#include <sys/time.h>

#include <cerrno>
#include <cstddef>
#include <string>

#include "signal_probes.h"

namespace probes {
namespace {

// Standard error into a pipe, to look at what the runtime said.
struct CapturedStderr {
  int pipe_fds[2];
  int saved;
  CapturedStderr() {
    if (pipe(pipe_fds) != 0) std::abort();
    fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
    std::fflush(stderr);
    saved = dup(2);
    dup2(pipe_fds[1], 2);
  }
  std::string take() {
    std::fflush(stderr);
    dup2(saved, 2);
    close(pipe_fds[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(pipe_fds[0]);
    return text;
  }
};

// Every thread waits, no timer is armed, but a handler could still run: the
// process waits, and a signal from outside ends it.
void stall_ended_by_signal() {
  sem_init(&sem, 0, 0);
  on(SIGUSR1, post_in_handler);
  CapturedStderr err;
  send_from_outside(SIGUSR1, 300);
  while (sem_wait(&sem) != 0 && errno == EINTR) {
  }
  send_from_outside(SIGUSR1, 300);  // once more, after the first stall ended
  while (sem_wait(&sem) != 0 && errno == EINTR) {
  }
  std::string said = err.take();
  reap_children();
  CHECK_MSG(said.empty(), "said: %s", said.c_str());
}

// A child that will end (and send SIGCHLD): nothing to report either.
void stall_with_child_alive() {
  sem_init(&sem, 0, 0);
  on(SIGCHLD, post_in_handler);
  CapturedStderr err;
  pid_t child = fork();
  if (child == 0) {
    usleep(300'000);
    _exit(0);
  }
  while (sem_wait(&sem) != 0 && errno == EINTR) {
  }
  int status;
  CHECK(waitpid(child, &status, 0) == child);
  std::string said = err.take();
  CHECK_MSG(said.empty(), "said: %s", said.c_str());
}

// A handler that waits in sigsuspend for a signal, as garbage collectors
// suspend threads, while the only other thread waits too: a stall like any
// other (the other thread runs while the handler waits, and blocks), which
// loomkit reports once; a signal from outside ends the wait.
volatile sig_atomic_t resumed = 0;
void resume_handler(int) { resumed = 1; }
void suspend_until_resumed(int) {
  sigset_t wait_mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &wait_mask);
  sigdelset(&wait_mask, SIGUSR2);
  while (!resumed) sigsuspend(&wait_mask);
}
void suspend_in_handler_while_others_live() {
  sem_init(&sem, 0, 0);
  on(SIGUSR1, suspend_until_resumed);
  on(SIGUSR2, resume_handler);
  sigset_t usr2;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &usr2, nullptr);  // the other thread, made now, keeps it blocked
  pthread_t other = start([](void*) -> void* {
    while (sem_wait(&sem) != 0 && errno == EINTR) {
    }
    return nullptr;
  });
  CapturedStderr err;
  send_from_outside(SIGUSR2, 300);
  raise(SIGUSR1);
  std::string said = err.take();
  sem_post(&sem);
  pthread_join(other, nullptr);
  reap_children();
  CHECK(resumed);
  CHECK_MSG(said.empty(), "said: %s", said.c_str());
}

// An alarm that will end the wait: nothing to report.
void stall_with_alarm_armed() {
  sem_init(&sem, 0, 0);
  on(SIGALRM, post_in_handler);
  CapturedStderr err;
  itimerval once{{0, 0}, {0, 300'000}};
  setitimer(ITIMER_REAL, &once, nullptr);
  while (sem_wait(&sem) != 0 && errno == EINTR) {
  }
  timer_t timer;
  sigevent event{};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGALRM;
  CHECK(timer_create(CLOCK_MONOTONIC, &event, &timer) == 0);
  itimerspec in{{0, 0}, {0, 300'000'000}};
  timer_settime(timer, 0, &in, nullptr);
  while (sem_wait(&sem) != 0 && errno == EINTR) {
  }
  timer_delete(timer);
  std::string said = err.take();
  CHECK_MSG(said.empty(), "said: %s", said.c_str());
}

}  // namespace

Probes stall_probes() {
  return {
      {"stall_ended_by_signal", stall_ended_by_signal},
      {"stall_with_alarm_armed", stall_with_alarm_armed},
      {"stall_with_child_alive", stall_with_child_alive},
      {"suspend_in_handler_while_others_live", suspend_in_handler_while_others_live},
  };
}

}  // namespace probes
