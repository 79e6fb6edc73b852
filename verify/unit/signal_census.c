/* A program that loomkit processes exec in the tests: it says whether it
 * started with loomkit's tick signal blocked, and at its default action,
 * then counts every signal that reaches it for a while (everything it
 * started with blocked is unblocked first). It is built on the host's
 * libraries only, so that nothing of loomkit's is in the new image. A tick
 * still pending at the exec would end it before main (the default action of
 * a real-time signal), which the caller sees as death by that signal.
 *
 * Prints "blocked=B default=D received=N" (an argument, if given, first)
 * and exits 0. With the argument "dispositions" it prints only the kernel's
 * sets of ignored and blocked signals it started with, as /proc shows them
 * (the C library hides its own signals from sigaction). */
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static volatile sig_atomic_t received;

static void count(int signo) {
  (void)signo;
  ++received;
}

static int print_dispositions(void) {
  FILE* status = fopen("/proc/self/status", "r");
  if (!status) return 1;
  char line[128];
  while (fgets(line, sizeof line, status))
    if (strncmp(line, "SigIgn:", 7) == 0 || strncmp(line, "SigBlk:", 7) == 0) fputs(line, stdout);
  fclose(status);
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "dispositions") == 0) return print_dispositions();
  int tick = SIGRTMIN + 6;
  sigset_t mask;
  sigprocmask(SIG_BLOCK, NULL, &mask);
  int blocked = sigismember(&mask, tick) == 1;
  struct sigaction old;
  sigaction(tick, NULL, &old);
  int at_default = old.sa_handler == SIG_DFL;

  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = count;
  sigemptyset(&action.sa_mask);
  for (int s = 1; s <= SIGRTMAX; ++s)
    if (s != SIGKILL && s != SIGSTOP) sigaction(s, &action, NULL);
  /* Anything still pending or blocked arrives now. */
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, NULL);
  struct timespec wait = {0, 20 * 1000 * 1000};
  while (nanosleep(&wait, &wait) != 0) {
  }

  if (argc > 1) printf("%s ", argv[1]);
  printf("blocked=%d default=%d received=%d\n", blocked, at_default, (int)received);
  return 0;
}
