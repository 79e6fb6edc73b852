// calltimer: the fixed cost of a trivial system call. Calls getpid count
// times in a row and prints the wall-clock time of the loop in microseconds.
//
// Exit status: 0 done (or usage asked for), 1 the time of day could not be
// read, -1 an option the parser should never hand back.
#include "loomkit.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <unistd.h>

static void usage() {
  printf("calltimer [-d?] [-c count]\n");
  errno = 0;
}

int main(int argc, char** argv) {
  int count;
  struct timeval starttime, endtime;
  int c;

  count = 1000000;

  pthread_init();
  while ((c = getopt(argc, argv, "c:d?")) != -1) {
    switch (c) {
      case 'c':
        count = atoi(optarg);
        break;
      case 'd':
        break;
      case '?':
        usage();
        return 0;
      default:
        usage();
        return -1;
    }
  }

  if (gettimeofday(&starttime, nullptr) != 0) {
    perror("gettimeofday");
    return 1;
  }
  for (int i = 0; i < count; i++)
    getpid();
  if (gettimeofday(&endtime, nullptr) != 0) {
    perror("gettimeofday");
    return 1;
  }

  // 64-bit, so that runs longer than 2147 seconds still come out right.
  long long elapsed = static_cast<long long>(endtime.tv_sec - starttime.tv_sec) * 1000000 +
                      (endtime.tv_usec - starttime.tv_usec);
  printf("%d getpid calls took %lld usecs.\n", count, elapsed);
  return 0;
}
