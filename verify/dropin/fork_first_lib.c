/* A library that registers a child handler from its constructor, before
 * loomkit has started: preloaded, loomkit's constructors run after this
 * one; linked, this library comes after loomkit in the program's list, so
 * its constructor runs first. Nothing here calls into loomkit before the
 * registration. The handler yields and sleeps: were it to run before
 * loomkit's own child work, a thread copied from the parent would still be
 * ready and would run. The constructor then forks, still before loomkit's
 * start, and its child uses threads. Built with the host's -pthread only. */
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fork_first_lib.h"

volatile int other_ran_in_child;
int child_handler_done;
int early_fork_status = -1;

static void yield_and_sleep(void) {
  for (int i = 0; i < 3; ++i) sched_yield();
  usleep(2000);
  child_handler_done = 1;
}

static int napped;

static void* nap(void* arg) {
  usleep(1000);
  return arg;
}

__attribute__((constructor)) static void register_early(void) {
  pthread_atfork(NULL, NULL, yield_and_sleep);
  pid_t pid = fork();
  if (pid == 0) {
    pthread_t t;
    void* result = NULL;
    if (!child_handler_done) _exit(2);
    if (pthread_create(&t, NULL, nap, &napped) != 0 || pthread_join(t, &result) != 0 || result != &napped) _exit(3);
    _exit(0);
  }
  int status;
  if (pid > 0 && waitpid(pid, &status, 0) == pid)
    early_fork_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
