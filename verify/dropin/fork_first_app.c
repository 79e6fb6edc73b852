/* A program whose library registered a child handler, and forked, before
 * loomkit started (fork_first_lib.c). Another thread yields in a loop, and notes
 * it if it ever finds itself in a child. The initial thread forks; the
 * child checks that the handler ran, that the other thread never ran there
 * and that its handle is gone. Prints "fork_first_app PASSED" and exits 0,
 * or says what failed and exits 1. */
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fork_first_lib.h"

static pid_t parent;
static volatile int other_started;

static void* yielder(void* arg) {
  (void)arg;
  other_started = 1;
  for (;;) {
    if (getpid() != parent) {
      other_ran_in_child = 1;
      for (;;) pause();
    }
    sched_yield();
  }
  return NULL;
}

int main(void) {
  if (early_fork_status != 0) {
    printf("fork_first_app FAILED: the child of the constructor's fork ended with %d\n",
           early_fork_status);
    return 1;
  }
  parent = getpid();
  pthread_t other;
  if (pthread_create(&other, NULL, yielder, NULL) != 0) {
    printf("fork_first_app FAILED: cannot create a thread\n");
    return 1;
  }
  while (!other_started) sched_yield();
  pid_t pid = fork();
  if (pid == 0) {
    int status = 0;
    if (!child_handler_done) status |= 2;
    if (other_ran_in_child) status |= 4;
    if (pthread_kill(other, 0) != ESRCH) status |= 8;
    _exit(status);
  }
  int status = -1;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    printf("fork_first_app FAILED: child status 0x%x (2: the handler did not finish, 4: the "
           "parent's other thread ran in the child, 8: its handle is not gone)\n",
           pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return 1;
  }
  printf("fork_first_app PASSED\n");
  return 0;
}
