// A program whose initial thread ends with pthread_exit while another
// thread lives on: "sleeper" (it ends after a short sleep: the process must
// end with status 0), or "stuck" (it waits forever: a deadlock, status 70).
#include "loomkit.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t never_signalled = PTHREAD_COND_INITIALIZER;

static void* sleep_briefly(void*) {
  usleep(10'000);
  std::printf("last thread ends\n");
  return nullptr;
}

static void* wait_forever(void*) {
  pthread_mutex_lock(&mutex);
  pthread_cond_wait(&never_signalled, &mutex);
  return nullptr;
}

int main(int argc, char** argv) {
  bool stuck = argc > 1 && std::strcmp(argv[1], "stuck") == 0;
  pthread_t t;
  pthread_create(&t, nullptr, stuck ? wait_forever : sleep_briefly, nullptr);
  pthread_exit(nullptr);
}
