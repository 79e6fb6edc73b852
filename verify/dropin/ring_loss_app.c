/* A daemon's start-up run under loomkit: a thread blocks reading a pipe
 * while the main thread takes every descriptor above 2 it does not know of,
 * then writes to the pipe. Modes: close_loop (close 3..1023), close_range
 * (close_range above its pipe to ~0U), closefrom, dup2 (dup2 onto every io_uring
 * descriptor of the process), refused_enter (a seccomp filter makes
 * io_uring_enter fail with ENOSYS once the ring is in use), refused_untaken
 * (the same, while the reader's request is still deferred, never handed to
 * the kernel). The reader must
 * get its byte, a second read must work too, and the second's wait must
 * cost little processor time. Prints the CPU time the wait used. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static int pipe_fds[2];
static int ring_pipe[2];

static void* reader(void* arg) {
  (void)arg;
  char c[2];
  for (int i = 0; i < 2; ++i) {
    ssize_t n = read(pipe_fds[0], &c[i], 1);
    if (n != 1) {
      fprintf(stderr, "ring_loss_app: read %zd: %s\n", n, strerror(errno));
      exit(3);
    }
  }
  return (void*)(long)(c[0] == 'a' && c[1] == 'b');
}

static double cpu_seconds(void) {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  long us = (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000L + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
  return (double)us / 1e6;
}

static int is_ring(int fd) {
  char path[64], target[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(path, target, sizeof target - 1);
  if (n < 0) return 0;
  target[n] = 0;
  return strcmp(target, "anon_inode:[io_uring]") == 0;
}

static void refuse_enter(void) {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_enter, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {sizeof filter / sizeof *filter, filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
    perror("ring_loss_app: seccomp");
    exit(2);
  }
}

static int mine(int fd) {
  return fd == pipe_fds[0] || fd == pipe_fds[1] || fd == ring_pipe[0] || fd == ring_pipe[1];
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const char* mode = argv[1];
  if (pipe(pipe_fds) != 0) return 2;
  pthread_t t;
  if (pthread_create(&t, NULL, reader, NULL) != 0) return 2;
  struct timespec settle = {0, 100 * 1000 * 1000};
  if (strcmp(mode, "refused_untaken") == 0)
    sched_yield();  // the reader parks; its request waits for an io_uring_enter
  else
    nanosleep(&settle, NULL);  // the reader is parked on its pipe by now

  if (strcmp(mode, "close_loop") == 0) {
    for (int fd = 3; fd < 1024; ++fd)
      if (!mine(fd)) close(fd);
  } else if (strcmp(mode, "close_range") == 0 || strcmp(mode, "closefrom") == 0) {
    /* Everything above its own pipe (made first, so the lowest numbers). */
    unsigned from = (unsigned)(pipe_fds[0] > pipe_fds[1] ? pipe_fds[0] : pipe_fds[1]) + 1;
    if (strcmp(mode, "closefrom") == 0) {
      closefrom((int)from);
    } else if (close_range(from, ~0U, 0) != 0) {
      perror("ring_loss_app: close_range");
      return 2;
    }
  } else if (strcmp(mode, "dup2") == 0) {
    if (pipe(ring_pipe) != 0) return 2;
    int found = 0;
    for (int fd = 3; fd < 65536; ++fd) {
      if (mine(fd) || !is_ring(fd)) continue;
      if (dup2(ring_pipe[0], fd) != fd) {
        perror("ring_loss_app: dup2");
        return 2;
      }
      ++found;
    }
    printf("rings replaced: %d\n", found);
  } else if (strcmp(mode, "refused_enter") == 0 || strcmp(mode, "refused_untaken") == 0) {
    refuse_enter();
  } else {
    return 2;
  }

  if (write(pipe_fds[1], "a", 1) != 1) return 4;
  nanosleep(&settle, NULL);
  double before = cpu_seconds();
  struct timespec second = {1, 0};
  nanosleep(&second, NULL);  // the reader waits for its second byte meanwhile
  double used = cpu_seconds() - before;
  if (write(pipe_fds[1], "b", 1) != 1) return 4;
  void* ok = NULL;
  pthread_join(t, &ok);
  printf("read both: %s\n", ok ? "yes" : "no");
  printf("cpu during the wait: %.3f s\n", used);
  return ok ? 0 : 1;
}
