// splice, sendfile and fsync park only their caller; open and close act on
// a pending cancel. Run once per I/O back end.
#include "io_child.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <vector>

using namespace io_test;

namespace {

// Argument and result slot for splice_once; n stays at -2 until the call has returned.
struct Spliced {
  int in, out;
  ssize_t n = -2;
};

// Asks for up to 64 bytes but returns with what the pipe has, so five written bytes give 5.
void* splice_once(void* arg) {
  auto s = static_cast<Spliced*>(arg);
  s->n = splice(s->in, nullptr, s->out, nullptr, 64, 0);
  return nullptr;
}

TEST(Splice, WaitsForDataWhileOthersRun) {
  in_child([] {
    Pipe from, to;
    Spliced s{from.r, to.w};
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, splice_once, &s), 0);
    for (int i = 0; i < 5; ++i) pthread_yield();
    EXPECT_EQ(s.n, -2);
    ASSERT_EQ(write(from.w, "moved", 5), 5);
    pthread_join(t, nullptr);
    EXPECT_EQ(s.n, 5);
    char buf[8];
    EXPECT_EQ(read(to.r, buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "moved");
    // The error path: a bad descriptor must come back at once as EBADF, not wait.
    errno = 0;
    EXPECT_EQ(splice(-1, nullptr, to.w, nullptr, 1, 0), -1);
    EXPECT_EQ(errno, EBADF);
  });
}

struct Sent {
  int out, in;
  std::size_t count;
  ssize_t n = -2;
};

void* sendfile_all(void* arg) {
  auto s = static_cast<Sent*>(arg);
  s->n = sendfile(s->out, s->in, nullptr, s->count);
  return nullptr;
}

TEST(Sendfile, SendsAWholeFileToASlowReader) {
  in_child([] {
    char path[] = "/var/tmp/loomkit-sendfile-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The open descriptor keeps the file alive, and its space is freed on close even if an
    // assertion leaves early.
    unlink(path);
    // 3 MiB is far more than a socket buffer holds by default, so sendfile has to wait for the
    // reader again and again.
    std::vector<char> data(3u << 20);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 241);
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    // With a null offset sendfile starts at the file's current position, which the write left at
    // the end; without the rewind there would be nothing to send.
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Sent s{sv[0], fd, data.size()};
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, sendfile_all, &s), 0);
    std::vector<char> got;
    char buf[10000];
    while (got.size() < data.size()) {
      ssize_t n = read(sv[1], buf, sizeof buf);
      ASSERT_GT(n, 0);
      got.insert(got.end(), buf, buf + n);
      // Gives up the processor now and then: with full reads of 10000 bytes, after every seventh,
      // first at 70000.
      if (got.size() % 7 == 0) pthread_yield();
    }
    pthread_join(t, nullptr);
    EXPECT_EQ(s.n, static_cast<ssize_t>(data.size()));
    EXPECT_TRUE(got == data);
    close(sv[0]);
    close(sv[1]);
    close(fd);
  });
}

TEST(Fsync, SyncsWhileOthersMayRunAndReportsErrorsAsTheKernel) {
  in_child([] {
    char path[] = "/var/tmp/loomkit-fsync-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    Counter counter;
    counter.start();
    ASSERT_EQ(write(fd, "data", 4), 4);
    auto before = stats_now();
    EXPECT_EQ(fsync(fd), 0);
    EXPECT_EQ(fdatasync(fd), 0);
    if (stats_now().io_on_ring) {
      // One ring operation each for fsync and fdatasync; anything else that used the ring in
      // between would upset this exact count.
      EXPECT_EQ(stats_now().ring_ops, before.ring_ops + 2);
    }
    Pipe p;
    // A pipe cannot be synced and -1 is no descriptor. Both answers are compared with the raw
    // system call's, so no errno is written down here.
    for (int bad : {p.r, -1}) {
      errno = 0;
      long ours = fsync(bad);
      int our_error = errno;
      errno = 0;
      long kernels = syscall(SYS_fsync, bad);
      EXPECT_EQ(ours, kernels);
      EXPECT_EQ(our_error, errno);
    }
    counter.finish();
    close(fd);
  });
}

// Never returns, so the join in the test can succeed only if open or close acts on the cancel.
void* open_and_close_forever(void*) {
  for (;;) {
    int fd = open("/dev/null", O_RDONLY);
    close(fd);
  }
}

TEST(OpenClose, AreCancellationPoints) {
  in_child([] {
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, open_and_close_forever, nullptr), 0);
    pthread_yield();
    ASSERT_EQ(pthread_cancel(t), 0);
    void* r;
    ASSERT_EQ(pthread_join(t, &r), 0);
    EXPECT_EQ(r, PTHREAD_CANCELED);
  });
}

}  // namespace
