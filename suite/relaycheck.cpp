// relaycheck: 2 to 26 letter threads pass the processor round with
// pthread_yield while main sleeps for ten seconds. Each thread writes its
// own letter straight to the descriptor once per turn and marks itself as
// having run; afterwards main checks that every mark is set.
//
// Exit status: 0 every thread ran, or the usage text was asked for; 1 a
// thread could not be created or never ran; -1 an option the parser should
// never hand back.
#include "loomkit.h"

#include <atomic>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

// Thread k is handed &buf[k]: its letter, and its number as the distance
// from buf.
static const char buf[27] = "abcdefghijklmnopqrstuvwxyz";
// x[k] becomes 1 once thread k has written its letter; main reads the marks
// only after its sleep.
static std::atomic<char> x[27];
static const int fd = 1;

static void usage() {
  printf("relaycheck [-d?] [-c count]\n");
  printf("count must be between 2 and 26\n");
  errno = 0;
}

static void* new_thread(void* arg) {
  const char* letter = static_cast<const char*>(arg);

  for (;;) {
    pthread_yield();
    write(fd, letter, 1);
    x[letter - buf].store(1, std::memory_order_release);
  }
}

int main(int argc, char** argv) {
  int count = 2;
  int eof = 0;
  int i;
  pthread_t thread;

  while (!eof) {
    switch (getopt(argc, argv, "c:d?")) {
      case 'c':
        count = atoi(optarg);
        if (count < 2 || count > 26)
          count = 2;
        break;
      case 'd':
        break;
      case '?':
        usage();
        return 0;
      case -1:
        eof = 1;
        break;
      default:
        usage();
        return -1;
    }
  }

  for (i = 0; i < count; i++) {
    if (pthread_create(&thread, nullptr, new_thread, const_cast<char*>(&buf[i])) != 0) {
      fprintf(stderr, "error creating new thread %d\n", i);
      exit(1);
    }
  }

  sleep(10);

  for (i = 0; i < count; i++) {
    if (x[i].load(std::memory_order_acquire) == 0) {
      fprintf(stderr, "thread %d never ran\n", i);
      return 1;
    }
  }
  printf("\n%s PASSED\n", argv[0]);
  return 0;
}
