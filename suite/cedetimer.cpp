// cedetimer: how fast pthread_yield hands the processor on. Starts
// thread_count threads that each yield count times, joins the last one and
// prints the wall-clock time of the whole run in microseconds.
//
// Exit status: 0 done (or usage asked for), 1 a call failed, -1 an option
// the parser should never hand back.
#include "loomkit.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <unistd.h>

static void usage() {
  printf("cedetimer [-d?] \\\n");
  printf("\t[-c count] \\\n");
  printf("\t[-C thread count] \\\n");
  printf("\t[-O optimization level]\n");
  errno = 0;
}

static void* yield(void* arg) {
  const int* count = static_cast<const int*>(arg);

  for (int i = 0; i < *count; i++)
    pthread_yield();
  return nullptr;
}

int main(int argc, char** argv) {
  // Detached threads still read count after main has returned, while the
  // process ends: it needs storage that outlives main.
  static int count;
  int thread_count;
  int optimization;
  pthread_attr_t attr;
  pthread_t thread_id;
  struct timeval starttime, endtime;
  int c;

  count = 1000000;
  thread_count = 1;
  optimization = 0;

  pthread_init();
  while ((c = getopt(argc, argv, "C:O:c:d?")) != -1) {
    switch (c) {
      case 'C':
        thread_count = atoi(optarg);
        break;
      case 'O':
        optimization = atoi(optarg);
        break;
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

  pthread_attr_init(&attr);
  if (optimization > 0)
    pthread_attr_setschedpolicy(&attr, SCHED_FIFO);

  if (gettimeofday(&starttime, nullptr) != 0) {
    perror("gettimeofday");
    return 1;
  }
  for (int i = 1; i < thread_count; i++) {
    if (pthread_create(&thread_id, &attr, yield, &count) != 0) {
      perror("pthread_create");
      return 1;
    }
    if (pthread_detach(&thread_id) != 0) {
      perror("pthread_detach");
      return 1;
    }
  }
  if (pthread_create(&thread_id, &attr, yield, &count) != 0) {
    perror("pthread_create");
    return 1;
  }
  if (pthread_join(thread_id, nullptr) != 0) {
    perror("pthread_join");
    return 1;
  }
  if (gettimeofday(&endtime, nullptr) != 0) {
    perror("gettimeofday");
    return 1;
  }

  // 64-bit, so that runs longer than 2147 seconds still come out right.
  long long elapsed = static_cast<long long>(endtime.tv_sec - starttime.tv_sec) * 1000000 +
                      (endtime.tv_usec - starttime.tv_usec);
  printf("%d pthread_yields took %lld usecs.\n", count, elapsed);
  return 0;
}
