/* Prints what the threads calls in early_lib's constructor gave, then uses
 * threads from main too. Before all that, before even the C library has
 * started, a function of the program's preinit array asks for the
 * alternate signal stack and a signal's action, as a sanitizer's start-up
 * does; the program must still find its arguments and environment. Prints
 * "early_app PASSED" and exits 0 when every call gave what POSIX says, or
 * names each one that did not and exits 1. */
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "early_lib.h"

extern char** environ;

static int preinit_ran, preinit_failed;

static void before_the_c_library(int argc, char** argv, char** envp) {
  (void)argc, (void)argv, (void)envp;
  stack_t ss;
  struct sigaction old;
  preinit_ran = 1;
  if (sigaltstack(NULL, &ss) != 0 || sigaction(SIGUSR1, NULL, &old) != 0) preinit_failed = 1;
}
__attribute__((section(".preinit_array"), used)) static void (*preinit)(int, char**, char**) =
    before_the_c_library;

static void* echo(void* arg) { return arg; }

int main(int argc, char** argv) {
  int failed = 0;
  if (!preinit_ran || preinit_failed) {
    printf("the preinit function %s\n", preinit_ran ? "saw a call fail" : "did not run");
    failed = 1;
  }
  if (argc < 1 || !argv[0] || !strstr(argv[0], "early_app") || !environ || !environ[0] ||
      !getenv("EARLY_APP_MARK")) {
    printf("the program lost its arguments or environment\n");
    failed = 1;
  }
  for (int i = 0; i < early_count; ++i) {
    const struct early_result* r = &early_results[i];
    if (r->got != r->want) {
      printf("%s: %d, expected %d\n", r->what, r->got, r->want);
      failed = 1;
    }
  }
  if (early_count == 0) {
    printf("the library's constructor did not run\n");
    failed = 1;
  }
  pthread_t t;
  void* result = NULL;
  if (pthread_create(&t, NULL, echo, (void*)7) != 0 || pthread_join(t, &result) != 0 || result != (void*)7) {
    printf("create and join from main failed\n");
    failed = 1;
  }
  if (!failed) printf("early_app PASSED\n");
  return failed;
}
