/* Threads that talk through descriptors, written as any POSIX program is,
 * against the host's threads library. Each mode prints what it got and ends
 * with status 0; on a runtime where one thread's blocking call stalls the
 * others it hangs instead. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

/* In pipe mode 0 is the read end and 1 the write end; in socketpair mode they are the two peers.
   Filled before the threads that use them start. */
static int fds[2];

static void* write_thirty(void* arg) {
  (void)arg;
  /* The 20 ms pause gives the reader time to block in read first, so the write must come from a
     thread that runs while another waits. */
  usleep(20000);
  if (write(fds[1], "thirty bytes, from the writer.", 30) != 30) perror("write");
  return NULL;
}

static void* read_and_report(void* arg) {
  (void)arg;
  char buf[64];
  ssize_t n = read(fds[0], buf, sizeof buf);
  printf("read %zd bytes\n", n);
  return NULL;
}

static int pipe_mode(void) {
  pthread_t r, w;
  if (pipe(fds) != 0) return 1;
  pthread_create(&r, NULL, read_and_report, NULL);
  pthread_create(&w, NULL, write_thirty, NULL);
  pthread_join(r, NULL);
  pthread_join(w, NULL);
  return 0;
}

/* Echoes until recv gives 0, when the peer has shut down or closed, or an error. Both
   socketpair_mode and serve start it, with different ownership of arg. */
static void* echo_back(void* arg) {
  int fd = *(int*)arg;
  char buf[64];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) send(fd, buf, (size_t)n, 0);
  /* Under socketpair_mode arg points into fds itself, so it must be neither freed nor closed here.
     Under serve it is a heap block holding an accepted socket, and this thread owns both. */
  if (fd != fds[1]) {
    close(fd);
    free(arg);
  }
  return NULL;
}

static int socketpair_mode(void) {
  pthread_t t;
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 1;
  pthread_create(&t, NULL, echo_back, &fds[1]);
  char buf[16];
  for (int i = 0; i < 1000; ++i) {
    /* A stream may deliver fewer bytes than asked, so MSG_WAITALL holds recv until all 4 are back. */
    if (send(fds[0], "ping", 4, 0) != 4 || recv(fds[0], buf, 4, MSG_WAITALL) != 4) return 1;
  }
  /* Ends the echo thread's loop by making its recv return 0; without it the join below would never
     return. */
  shutdown(fds[0], SHUT_WR);
  pthread_join(t, NULL);
  printf("1000 round trips\n");
  return 0;
}

static int listener;
static struct sockaddr_in address;

/* Accepts exactly the given number of connections and then returns, which is what lets tcp_mode
   join it. */
static void* serve(void* arg) {
  int clients = *(int*)arg;
  for (int i = 0; i < clients; ++i) {
    int c = accept(listener, NULL, NULL);
    if (c < 0) return NULL;
    pthread_t t;
    /* Each echo thread needs its own copy, since c is gone by the next round; echo_back frees it. */
    int* fd = malloc(sizeof *fd);
    *fd = c;
    pthread_create(&t, NULL, echo_back, fd);
    pthread_detach(t);
  }
  return NULL;
}

/* The id travels in the pointer value itself. NULL means the echo matched and (void*)1 that a step
   failed, which tcp_mode counts. */
static void* client(void* arg) {
  long id = (long)arg;
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(s, (struct sockaddr*)&address, sizeof address) != 0) return (void*)1;
  char msg[32], back[32];
  int len = snprintf(msg, sizeof msg, "client %ld", id);
  if (send(s, msg, (size_t)len, 0) != len || recv(s, back, (size_t)len, MSG_WAITALL) != len ||
      memcmp(msg, back, (size_t)len) != 0)
    return (void*)1;
  close(s);
  return NULL;
}

static int tcp_mode(void) {
  listener = socket(AF_INET, SOCK_STREAM, 0);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof address;
  /* The port is left 0, so bind picks a free one and getsockname writes it back into address for
     the clients. Listening before any client starts lets them connect even before serve reaches
     accept. */
  if (bind(listener, (struct sockaddr*)&address, sizeof address) != 0 || listen(listener, 64) != 0 ||
      getsockname(listener, (struct sockaddr*)&address, &len) != 0)
    return 1;
  enum { clients = 20 };
  int n = clients;
  pthread_t server, c[clients];
  pthread_create(&server, NULL, serve, &n);
  for (long i = 0; i < clients; ++i) pthread_create(&c[i], NULL, client, (void*)i);
  int good = 0;
  for (int i = 0; i < clients; ++i) {
    void* r;
    pthread_join(c[i], &r);
    good += r == NULL;
  }
  pthread_join(server, NULL);
  printf("%d of %d clients echoed\n", good, clients);
  return good == clients ? 0 : 1;
}

static int pipes[3][2], ack[2];

/* One byte into each pipe in turn, the next only once the loop has taken
 * the last: the order the loop sees is fixed. */
static void* feed(void* arg) {
  (void)arg;
  /* Writes to pipe 2, then 1, then 0, so a working loop prints "210", not the order in which the
     pipes were registered. */
  for (int i = 2; i >= 0; --i) {
    usleep(5000);
    char c;
    if (write(pipes[i][1], "x", 1) != 1 || read(ack[0], &c, 1) != 1) return NULL;
  }
  return NULL;
}

/* Waits for the three pipes with the call named by how, and acknowledges each byte so that feed
   may send the next. A wait that fails or lasts 5 seconds ends the mode with 1. */
static int loop_mode(const char* how) {
  for (int i = 0; i < 3; ++i)
    if (pipe(pipes[i]) != 0) return 1;
  if (pipe(ack) != 0) return 1;
  pthread_t t;
  pthread_create(&t, NULL, feed, NULL);
  int ep = epoll_create1(0);
  for (int i = 0; i < 3; ++i) {
    /* The event carries the pipe's index rather than its descriptor, so it can index ready
       directly. The set is built in every mode but waited on only for epoll. */
    struct epoll_event ev = {.events = EPOLLIN, .data.u32 = (unsigned)i};
    epoll_ctl(ep, EPOLL_CTL_ADD, pipes[i][0], &ev);
  }
  /* Three digits and a terminating zero. */
  char order[4] = {0};
  for (int seen = 0; seen < 3;) {
    int ready[3] = {0};
    if (strcmp(how, "poll") == 0) {
      struct pollfd p[3];
      for (int i = 0; i < 3; ++i) p[i] = (struct pollfd){pipes[i][0], POLLIN, 0};
      if (poll(p, 3, 5000) <= 0) return 1;
      for (int i = 0; i < 3; ++i) ready[i] = (p[i].revents & POLLIN) != 0;
    } else if (strcmp(how, "select") == 0) {
      /* select overwrites the set with the ready descriptors, and on Linux the timeout with the
         time left, so both are rebuilt each round. */
      fd_set r;
      FD_ZERO(&r);
      for (int i = 0; i < 3; ++i) FD_SET(pipes[i][0], &r);
      struct timeval tv = {5, 0};
      if (select(FD_SETSIZE, &r, NULL, NULL, &tv) <= 0) return 1;
      for (int i = 0; i < 3; ++i) ready[i] = FD_ISSET(pipes[i][0], &r);
    } else {
      struct epoll_event ev[3];
      int n = epoll_wait(ep, ev, 3, 5000);
      if (n <= 0) return 1;
      for (int i = 0; i < n; ++i) ready[ev[i].data.u32] = 1;
    }
    for (int i = 0; i < 3; ++i) {
      char c;
      if (ready[i] && read(pipes[i][0], &c, 1) == 1) {
        order[seen++] = (char)('0' + i);
        /* Sent only after the digit is recorded; feed blocks on this byte before touching the next
           pipe. */
        if (write(ack[1], "k", 1) != 1) return 1;
      }
    }
  }
  pthread_join(t, NULL);
  printf("%s saw pipes %s\n", how, order);
  return 0;
}

/* Volatile so that compute rereads it each turn and sees another thread clear it. The counter is
   read only after compute has been joined. */
static volatile int computing = 1;
static long computed;

static void* compute(void* arg) {
  (void)arg;
  while (computing) ++computed;
  return NULL;
}

static int waitpid_mode(void) {
  pthread_t t;
  pthread_create(&t, NULL, compute, NULL);
  pid_t pid = fork();
  /* The shell gets an environment of its own: nothing preloaded into it. */
  char* clean[] = {NULL};
  /* _exit runs only if execle fails, and keeps the child from going on into the parent's code. */
  if (pid == 0) execle("/bin/sh", "sh", "-c", "sleep 0.1; exit 3", (char*)NULL, clean), _exit(127);
  int status;
  /* Blocks for about 0.1 s while compute should keep counting; the shell's exit code makes the
     printed status 3. */
  pid_t got = waitpid(pid, &status, 0);
  computing = 0;
  pthread_join(t, NULL);
  printf("child ended with status %d (%s), others computed: %s\n", WEXITSTATUS(status),
         got == pid ? "its own pid" : "another pid", computed > 0 ? "yes" : "no");
  return 0;
}

static int file_fd;
/* 8 << 20 is 8388608 bytes. The sum starts at -1, which no sum of unsigned bytes can equal, so a
   short or failed read is reported as "no". */
static long file_size = 8 << 20, file_sum = -1;

static void* read_file(void* arg) {
  (void)arg;
  char* buf = malloc((size_t)file_size);
  ssize_t n = pread(file_fd, buf, (size_t)file_size, 0);
  long sum = 0;
  for (ssize_t i = 0; i < n; ++i) sum += (unsigned char)buf[i];
  file_sum = n == file_size ? sum : -1;
  free(buf);
  /* Cleared whatever the read gave, or file_mode would wait for compute forever. */
  computing = 0;
  return NULL;
}

static int file_mode(void) {
  char path[] = "/var/tmp/io_app-XXXXXX";
  file_fd = mkstemp(path);
  /* The name goes at once, but the data lasts as long as the descriptor is open, so nothing is
     left behind. */
  unlink(path);
  char* data = malloc((size_t)file_size);
  long sum = 0;
  /* Stores the low byte of i * 13 and sums it as unsigned: i = 20 gives 260, stored and added as
     4. read_file adds the same way, so the sums can be compared. */
  for (long i = 0; i < file_size; ++i) sum += (unsigned char)(data[i] = (char)(i * 13));
  if (write(file_fd, data, (size_t)file_size) != file_size || fsync(file_fd) != 0) return 1;
  free(data);
  /* Asks the kernel to drop the cached pages, so that the read may have to wait for the disk.
     Dirty pages are not dropped, hence the fsync first. */
  posix_fadvise(file_fd, 0, 0, POSIX_FADV_DONTNEED);
  pthread_t r, c;
  pthread_create(&c, NULL, compute, NULL);
  pthread_create(&r, NULL, read_file, NULL);
  pthread_join(r, NULL);
  pthread_join(c, NULL);
  printf("read the whole file: %s\n", file_sum == sum ? "yes" : "no");
  return 0;
}

int main(int argc, char** argv) {
  /* Unbuffered, so lines already printed get out even if a later step hangs and the process is
     killed. */
  setvbuf(stdout, NULL, _IONBF, 0);
  const char* mode = argc > 1 ? argv[1] : "";
  if (strcmp(mode, "pipe") == 0) return pipe_mode();
  if (strcmp(mode, "socketpair") == 0) return socketpair_mode();
  if (strcmp(mode, "tcp") == 0) return tcp_mode();
  if (strcmp(mode, "poll") == 0 || strcmp(mode, "select") == 0 || strcmp(mode, "epoll") == 0) return loop_mode(mode);
  if (strcmp(mode, "waitpid") == 0) return waitpid_mode();
  if (strcmp(mode, "file") == 0) return file_mode();
  fprintf(stderr, "usage: io_app pipe|socketpair|tcp|poll|select|epoll|waitpid|file\n");
  return 2;
}
