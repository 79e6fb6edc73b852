// read and write, and their vectored and positional forms, park only their
// caller. Run once per I/O back end (LOOMKIT_IO=uring and LOOMKIT_IO=poll).
#include "io_child.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>

#include <vector>

using namespace io_test;

namespace {

// --- The pipe producer and consumer ------------------------------------------

struct Handover {
  Pipe pipe;
  char got[64] = {};
  // read returns -1 or a count, so -2 means that it has not returned yet.
  ssize_t n = -2;
  // Meaningful when n is -1; a successful read does not set errno.
  int error = 0;
};

// Makes a single read and copies errno on the same thread, because errno is per thread and the
// test could not see it otherwise.
void* read_once(void* arg) {
  auto h = static_cast<Handover*>(arg);
  h->n = read(h->pipe.r, h->got, sizeof h->got);
  h->error = errno;
  return nullptr;
}

TEST(Read, AReaderOfAnEmptyPipeWaitsWhileTheWriterRuns) {
  in_child([] {
    Handover h;
    pthread_t reader;
    ASSERT_EQ(pthread_create(&reader, nullptr, read_once, &h), 0);
    for (int i = 0; i < 10; ++i) pthread_yield();  // the reader is parked by now
    EXPECT_EQ(h.n, -2) << "the reader cannot have read anything yet";
    const char text[] = "thirty bytes from the writer.";
    // The text has 29 characters and the terminating zero makes 30 bytes, which is why the
    // comparison below gives its length and does not stop at the zero.
    ASSERT_EQ(write(h.pipe.w, text, 30), 30);
    pthread_join(reader, nullptr);
    EXPECT_EQ(h.n, 30);
    EXPECT_EQ(std::string(h.got, 30), std::string(text, 30));
    // The bytes would also be right if the reader had first run after the write, so the count of
    // waits is checked as well.
    EXPECT_GE(stats_now().io_waits, 1u);
  });
}

TEST(Engine, IsTheBackEndAsked) {
  in_child([] {
    Handover h;
    pthread_t reader;
    ASSERT_EQ(pthread_create(&reader, nullptr, read_once, &h), 0);
    pthread_yield();
    // The reader needs this byte to finish, so the statistics below are read after a complete wait
    // and wake-up.
    ASSERT_EQ(write(h.pipe.w, "x", 1), 1);
    pthread_join(reader, nullptr);
    // Two answers stand for the ring; with any other the statistic has to be 0.
    std::string asked = backend_asked();
    if (asked == "uring" || asked == "auto")  // this kernel allows the ring
      EXPECT_EQ(stats_now().io_on_ring, 1u);
    else
      EXPECT_EQ(stats_now().io_on_ring, 0u);
  });
}

// A stream through a pipe in writes of every size, read in reads of other
// sizes: every byte arrives once, in order, whether the writer or the reader
// has to wait.
struct Stream {
  Pipe pipe;
  // Bytes to send. Set before the writer starts, which reads it without a lock.
  std::size_t total = 0;
  // 0 while all is well, the errno of a failed write, or -1 for a write that came back short.
  int write_error = 0;
};

// Gives byte i of the stream, so both ends can work it out without sharing data. i * 7 alone
// repeats every 256 bytes; the second term shifts the pattern, so a lost or moved block shows.
// Byte 0 is 0, and byte 256 is 1792 + 1 = 1793, which is 1 after the cast.
unsigned char byte_at(std::size_t i) { return static_cast<unsigned char>(i * 7 + i / 251); }

void* write_stream(void* arg) {
  auto s = static_cast<Stream*>(arg);
  std::vector<unsigned char> chunk(300000);
  std::size_t sent = 0;
  // 70000 and 300000 are more than the 65536 bytes a Linux pipe holds by default, so those writes
  // cannot finish without the reader, while the small ones often fit at once.
  const std::size_t sizes[] = {1, 4096, 70000, 300000, 513};
  for (int round = 0; sent < s->total; ++round) {
    // The last write is cut to what is left. One turn through the sizes sends 374610 bytes. Of 8
    // MiB, 22 turns leave 147188; after 1, 4096 and 70000 more, the next write shrinks from 300000
    // to 73091.
    std::size_t len = std::min(sizes[round % 5], s->total - sent);
    for (std::size_t i = 0; i < len; ++i) chunk[i] = byte_at(sent + i);
    ssize_t w = write(s->pipe.w, chunk.data(), len);
    // A write on a blocking pipe must take the whole length. A short count has no errno to go with
    // it, hence the -1.
    if (w != static_cast<ssize_t>(len)) {
      s->write_error = w < 0 ? errno : -1;
      break;
    }
    sent += len;
  }
  // This ends the reader's loop: read returns 0 once the pipe is empty and no write end is open.
  // It also runs after a failed write, so the reader does not hang.
  close(s->pipe.w);
  s->pipe.w = -1;
  return nullptr;
}

TEST(Read, AStreamArrivesWholeAndInOrder) {
  in_child([] {
    Stream s;
    s.total = 8u << 20;
    Counter counter;
    counter.start();
    pthread_t writer;
    ASSERT_EQ(pthread_create(&writer, nullptr, write_stream, &s), 0);
    std::vector<unsigned char> buf(100000);
    std::size_t got = 0;
    bool in_order = true;
    for (int round = 0;; ++round) {
      // Asks for 1, 65536 and 100000 bytes in turn. Three read sizes against five write sizes keep
      // the pairing changing, so the boundaries of reads and writes rarely meet.
      std::size_t want = round % 3 == 0 ? 1 : round % 3 == 1 ? 65536 : buf.size();
      ssize_t n = read(s.pipe.r, buf.data(), want);
      ASSERT_GE(n, 0) << std::strerror(errno);
      if (n == 0) break;
      // Stops comparing at the first wrong byte, and in_order then stays false, but the outer loop
      // goes on reading so that the writer can finish.
      for (ssize_t i = 0; i < n && in_order; ++i) in_order = buf[i] == byte_at(got + i);
      got += static_cast<std::size_t>(n);
    }
    // The writer must be joined before write_error is read.
    pthread_join(writer, nullptr);
    counter.finish();
    EXPECT_EQ(s.write_error, 0);
    EXPECT_EQ(got, s.total);
    EXPECT_TRUE(in_order);
  });
}

// Writes of up to PIPE_BUF bytes are atomic: writers that wait for room
// never interleave their records.
struct Record {
  int fd;
  // Fills the writer's records, so a byte in the pipe tells who wrote it.
  char id;
};

void* write_records(void* arg) {
  auto r = static_cast<Record*>(arg);
  // Half of PIPE_BUF is 2048 bytes on Linux, within the size the system writes in one piece.
  char record[PIPE_BUF / 2];
  std::memset(record, r->id, sizeof record);
  for (int i = 0; i < 200; ++i)
    if (write(r->fd, record, sizeof record) != sizeof record) return reinterpret_cast<void*>(1);
  return nullptr;
}

TEST(Write, SmallWritesOfWaitingWritersStayWhole) {
  in_child([] {
    Pipe p;
    Record records[4] = {{p.w, 'a'}, {p.w, 'b'}, {p.w, 'c'}, {p.w, 'd'}};
    pthread_t writers[4];
    for (int i = 0; i < 4; ++i) ASSERT_EQ(pthread_create(&writers[i], nullptr, write_records, &records[i]), 0);
    char record[PIPE_BUF / 2];
    int whole = 0;
    // Four writers with 200 records each make 800. At 2048 bytes a record that is 1638400 bytes,
    // far more than a pipe holds, so the writers have to wait for room. Reading all of them lets
    // every writer finish before the joins.
    for (int i = 0; i < 800; ++i) {
      std::size_t got = 0;
      // A read may return part of a record. Filling up the rest keeps the next record starting at
      // a multiple of the record size.
      while (got < sizeof record) {
        ssize_t n = read(p.r, record + got, sizeof record - got);
        ASSERT_GT(n, 0);
        got += static_cast<std::size_t>(n);
      }
      bool same = true;
      // A record put together from two writers has two letters in it and is not counted as whole.
      for (char c : record) same = same && c == record[0];
      whole += same;
    }
    for (auto w : writers) {
      void* r;
      pthread_join(w, &r);
      EXPECT_EQ(r, nullptr);
    }
    EXPECT_EQ(whole, 800);
  });
}

// Every waiting writer is watched, however many there are (the engine once
// polled only the first 64).
struct FullPipe {
  Pipe pipe;
  // Stays at -2 until the write has returned, with the full count if all went well.
  ssize_t wrote = -2;
};

void* write_past_full(void* arg) {
  auto f = static_cast<FullPipe*>(arg);
  // One zero-filled block serves all the writers, since write just reads from it. As a plain local
  // it would take 128 KiB of each thread's stack.
  static char block[1 << 17];
  f->wrote = write(f->pipe.w, block, sizeof block);  // twice a pipe's room
  return nullptr;
}

TEST(Write, AHundredWritersOnFullPipesAllFinish) {
  in_child([] {
    constexpr int writers = 100;
    // Sized before the first thread starts and not resized after that, because each thread holds a
    // pointer to its element.
    std::vector<FullPipe> pipes(writers);
    std::vector<pthread_t> threads(writers);
    for (int i = 0; i < writers; ++i)
      ASSERT_EQ(pthread_create(&threads[i], nullptr, write_past_full, &pipes[i]), 0);
    for (int i = 0; i < 5; ++i) pthread_yield();  // every writer is parked now
    static char sink[1 << 16];
    for (int i = writers - 1; i >= 0; --i) {  // the last ones first
      std::size_t drained = 0;
      // The whole 131072 bytes must be drained. With less, the writer could still be waiting for
      // room, and its join would not return.
      while (drained < (1u << 17)) {
        ssize_t n = read(pipes[i].pipe.r, sink, sizeof sink);
        ASSERT_GT(n, 0);
        drained += static_cast<std::size_t>(n);
      }
    }
    for (int i = 0; i < writers; ++i) {
      pthread_join(threads[i], nullptr);
      EXPECT_EQ(pipes[i].wrote, 1 << 17) << "writer " << i;
    }
  });
}

TEST(Write, WritevAndPwriteGoOnAfterAPartialTransfer) {
  in_child([] {
    Pipe p;
    // Static storage lets the thread's lambda name the arrays without capturing them; a lambda
    // with captures would not convert to the function pointer that pthread_create takes.
    static char a[100000], b[1], c[200000];
    std::memset(a, 'a', sizeof a);
    b[0] = 'b';
    std::memset(c, 'c', sizeof c);
    struct Job {
      int fd;
      ssize_t n;
    } job{p.w, 0};
    pthread_t writer;
    ASSERT_EQ(pthread_create(&writer, nullptr, [](void* arg) -> void* {
      auto j = static_cast<Job*>(arg);
      // Together 100000 + 1 + 200000 = 300001 bytes, more than four times a pipe's default room.
      // The transfer can stop in the middle of a segment and must go on from that byte; the single
      // b between the long runs shows a segment skipped or sent twice.
      iovec v[3] = {{a, sizeof a}, {b, sizeof b}, {c, sizeof c}};
      j->n = writev(j->fd, v, 3);
      return nullptr;
    }, &job), 0);
    std::string all;
    char buf[65536];
    // Reads exactly the expected total. The write end stays open, so there is no end of file to
    // wait for.
    while (all.size() < sizeof a + sizeof b + sizeof c) {
      ssize_t n = read(p.r, buf, sizeof buf);
      ASSERT_GT(n, 0);
      all.append(buf, static_cast<std::size_t>(n));
    }
    pthread_join(writer, nullptr);
    EXPECT_EQ(job.n, static_cast<ssize_t>(sizeof a + sizeof b + sizeof c));
    // Compares content as well as length, since a segment restarted at the wrong place could still
    // give the right count.
    EXPECT_EQ(all, std::string(sizeof a, 'a') + "b" + std::string(sizeof c, 'c'));
  });
}

// --- The program's flags and the kernel's resources ----------------------

TEST(Read, ADescriptorTheProgramMadeNonBlockingSaysEagainAtOnce) {
  in_child([] {
    Pipe p;
    ASSERT_EQ(fcntl(p.r, F_SETFL, O_NONBLOCK), 0);
    // The two ends of a pipe have separate status flags, so each end is set by itself.
    ASSERT_EQ(fcntl(p.w, F_SETFL, O_NONBLOCK), 0);
    Counter counter;  // another thread could run: the engine's path
    counter.start();
    char c;
    errno = 0;
    EXPECT_EQ(read(p.r, &c, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    // Fill the pipe; the next write is refused, not waited for.
    static char block[1 << 20];
    // 1 MiB does not fit in a pipe of the default size, so the non-blocking write takes what fits
    // and returns a short count.
    ssize_t filled = write(p.w, block, sizeof block);
    EXPECT_GT(filled, 0);
    EXPECT_LT(filled, static_cast<ssize_t>(sizeof block));
    errno = 0;
    EXPECT_EQ(write(p.w, block, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    counter.finish();
    // The flag belongs to the program and must still be set after the refused calls.
    EXPECT_EQ(fcntl(p.r, F_GETFL) & O_NONBLOCK, O_NONBLOCK);
  });
}

TEST(Read, TheDescriptorsFlagsAreNeverChanged) {
  in_child([] {
    Handover h;
    pthread_t reader;
    ASSERT_EQ(pthread_create(&reader, nullptr, read_once, &h), 0);
    pthread_yield();
    // Looked at during the wait and again after it. Status flags are shared by all who hold the
    // same open pipe, so a flag set just for the length of the wait would still be seen by others.
    EXPECT_EQ(fcntl(h.pipe.r, F_GETFL) & O_NONBLOCK, 0);
    ASSERT_EQ(write(h.pipe.w, "x", 1), 1);
    pthread_join(reader, nullptr);
    EXPECT_EQ(fcntl(h.pipe.r, F_GETFL) & O_NONBLOCK, 0);
  });
}

// User plus system time of the whole process in seconds: 1 s 250000 us and 0 s 50000 us give 1.3.
// RUSAGE_SELF leaves out child processes, so the helper's time is not in it.
double cpu_s() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST(Idle, EveryThreadParkedOnIoUsesNoProcessor) {
  in_child([] {
    Handover h;
    Pipe wake;
    pthread_t reader;
    ASSERT_EQ(pthread_create(&reader, nullptr, read_once, &h), 0);
    pthread_yield();
    // Another process ends the wait a second from now.
    pid_t helper = fork();
    ASSERT_GE(helper, 0);
    if (helper == 0) {
      usleep(1'000'000);
      ssize_t ignored = write(wake.w, "go", 2);
      (void)ignored;
      // _exit skips exit handlers and buffered output copied from the parent, so the helper cannot
      // print or clean up a second time.
      _exit(0);
    }
    // Both start values are taken after the fork, which keeps its cost out of the measurement.
    double cpu = cpu_s();
    double start = now_s();
    char buf[2];
    EXPECT_EQ(read(wake.r, buf, 2), 2);  // both threads parked on I/O
    double waited = now_s() - start;
    double used = cpu_s() - cpu;
    // The helper's second can begin before start is read, so slightly less than a second may be
    // measured.
    EXPECT_GE(waited, 0.9);
    // A spinning idle loop would use the whole second.
    EXPECT_LT(used, 0.05) << "the idle wait must sleep in the kernel";
    ASSERT_EQ(write(h.pipe.w, "x", 1), 1);
    pthread_join(reader, nullptr);
    // Reaps the helper, which would otherwise stay behind as a zombie until this process ends.
    waitpid(helper, nullptr, 0);
  });
}

// --- Waits that end otherwise --------------------------------------------

// A reader blocked on a descriptor that another thread closes (or replaces
// with dup2) goes on with the open file it started on, as on the host: it
// gets what then arrives in its pipe, never what arrives on a new file under
// the same number, and no descriptor is left behind (loomkit's duplicates
// lie from 256 up).
struct CloseCase {
  const char* what;
  bool read_a_dup;  // the reader reads a duplicate of the pipe's end
  bool by_dup2;     // replaced by dup2 instead of closed
};

void close_under_a_reader(const CloseCase& c) {
  SCOPED_TRACE(c.what);
  Handover h;
  int original = h.pipe.r;
  if (c.read_a_dup) h.pipe.r = dup(original);
  int number = h.pipe.r;
  pthread_t reader;
  ASSERT_EQ(pthread_create(&reader, nullptr, read_once, &h), 0);
  for (int i = 0; i < 5; ++i) pthread_yield();
  ASSERT_EQ(h.n, -2) << "the reader must be parked";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  if (c.by_dup2) {
    ASSERT_EQ(dup2(fds[0], number), number);
  } else {
    ASSERT_EQ(close(number), 0);
    if (fds[0] != number) {
      ASSERT_EQ(dup2(fds[0], number), number);  // the number reused at once
    }
  }
  h.pipe.r = c.read_a_dup ? original : -1;
  ASSERT_EQ(write(fds[1], "new", 3), 3);
  for (int i = 0; i < 5; ++i) pthread_yield();
  ASSERT_EQ(write(h.pipe.w, "x", 1), 1);
  pthread_join(reader, nullptr);
  EXPECT_EQ(h.n, 1) << std::strerror(h.error);
  EXPECT_EQ(h.got[0], 'x');
  char buf[3];
  EXPECT_EQ(read(number, buf, 3), 3) << "the data of the reused number is still there";
  for (int d = 256; d < 300; ++d) EXPECT_EQ(fcntl(d, F_GETFD), -1) << "descriptor " << d << " left behind";
  close(number);
  if (fds[0] != number) close(fds[0]);
  close(fds[1]);
}

TEST(Read, AReaderGoesOnWithItsPipeWhenAnotherThreadClosesItsDescriptor) {
  in_child([] {
    for (const CloseCase& c : {CloseCase{"close of the descriptor read", false, false},
                               CloseCase{"close of a duplicate being read", true, false},
                               CloseCase{"dup2 over the descriptor read", false, true}})
      close_under_a_reader(c);
  });
}

// Leaves its loop by cancellation alone. n is assigned after read returns, so -2 at the end shows
// that the cancel took effect inside the first read.
void* read_until_cancelled(void* arg) {
  auto h = static_cast<Handover*>(arg);
  for (;;) h->n = read(h->pipe.r, h->got, sizeof h->got);
}

TEST(Read, IsACancellationPointAndACancelWakesTheReader) {
  in_child([] {
    Handover h;
    pthread_t reader;
    ASSERT_EQ(pthread_create(&reader, nullptr, read_until_cancelled, &h), 0);
    // Gives the reader time to be waiting in read, so that the cancel has to wake it.
    for (int i = 0; i < 5; ++i) pthread_yield();
    ASSERT_EQ(pthread_cancel(reader), 0);
    void* result;
    ASSERT_EQ(pthread_join(reader, &result), 0);
    EXPECT_EQ(result, PTHREAD_CANCELED);
    EXPECT_EQ(h.n, -2) << "nothing was read";
  });
}

// Holds the processor in a loop with no yield and no wait, so that other threads depend on
// preemption for their turn.
void* spin_for_200ms(void*) {
  double end = now_s() + 0.2;
  while (now_s() < end) {
  }
  return nullptr;
}

TEST(Read, TheTickNeverInterruptsAParkedRead) {
  in_child([] {
    Handover h;
    pthread_t reader, spinner;
    ASSERT_EQ(pthread_create(&reader, nullptr, read_once, &h), 0);
    // The reader has to be parked before the spinner starts; otherwise the ticks would not fall
    // into its wait.
    pthread_yield();
    ASSERT_EQ(pthread_create(&spinner, nullptr, spin_for_200ms, nullptr), 0);
    pthread_join(spinner, nullptr);  // ticks preempt the spinner all along
    EXPECT_EQ(h.n, -2) << "error " << h.error;
    ASSERT_EQ(write(h.pipe.w, "late", 4), 4);
    pthread_join(reader, nullptr);
    EXPECT_EQ(h.n, 4);
    // The untouched -2 above proves something only if ticks really came during the 200 ms.
    EXPECT_GT(stats_now().ticks, 10u);
  });
}

// --- Regular files -------------------------------------------------------

struct ColdRead {
  int fd;
  std::vector<char> buf;
  ssize_t n = -2;
  // Belongs to the test, which keeps it alive until the reader is joined.
  Counter* counter;
  // How far the counter moved between the start and the end of pread. More than 0 means that
  // another thread ran during the read.
  long counted_during = 0;
};

void* read_cold(void* arg) {
  auto c = static_cast<ColdRead*>(arg);
  long before = c->counter->count;
  c->n = pread(c->fd, c->buf.data(), c->buf.size(), 0);
  c->counted_during = c->counter->count - before;
  return nullptr;
}

TEST(File, AColdReadGivesTheFileWhileOthersCompute) {
  in_child([] {
    char path[] = "/var/tmp/loomkit-cold-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The name goes at once, while the file lives on as long as a descriptor is open, so nothing
    // stays on disk even if the test stops early.
    unlink(path);
    constexpr std::size_t size = 16u << 20;
    std::vector<char> data(size);
    // 253 does not divide the page size, so neighbouring pages differ: byte 4096 is 4096 % 253 =
    // 48, where byte 0 is 0. A page in the wrong place therefore fails the comparison.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i % 253);
    ASSERT_EQ(write(fd, data.data(), size), static_cast<ssize_t>(size));
    // Must come before the cache is dropped, because POSIX_FADV_DONTNEED does not discard pages
    // that are still to be written.
    ASSERT_EQ(fsync(fd), 0);
    // Out of the page cache: the next read has to wait for the device.
    ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    Counter counter;
    counter.start();
    ColdRead c{fd, std::vector<char>(size), -2, &counter};
    auto before = stats_now();
    pthread_t reader;
    ASSERT_EQ(pthread_create(&reader, nullptr, read_cold, &c), 0);
    pthread_join(reader, nullptr);
    counter.finish();
    EXPECT_EQ(c.n, static_cast<ssize_t>(size));
    EXPECT_TRUE(c.buf == data);
    // Progress of the counter during the read is asked for on the ring alone; the other back end
    // is held just to the right count and content.
    if (stats_now().io_on_ring) {
      // On the ring the read ran in the background.
      EXPECT_GT(stats_now().ring_ops, before.ring_ops);
      EXPECT_GT(c.counted_during, 0);
    }
    // O_NONBLOCK means nothing to a regular file: a cold read still reads.
    std::string again = "/proc/self/fd/" + std::to_string(fd);
    // Opening through /proc/self/fd works although the file has no name any more. It creates a
    // separate open file, so O_NONBLOCK applies here and not to fd.
    int nonblocking = open(again.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(nonblocking, 0);
    // The first read brought the file back into the cache, so it is dropped once more to make this
    // read cold too.
    ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    // The counter has been through one run already, so its stop flag is cleared before it is
    // started again.
    counter.stop = false;
    counter.start();
    std::vector<char> second(size);
    EXPECT_EQ(pread(nonblocking, second.data(), size, 0), static_cast<ssize_t>(size)) << std::strerror(errno);
    counter.finish();
    EXPECT_TRUE(second == data);
    close(nonblocking);
    close(fd);
  });
}

// A descriptor past the page cache: RWF_NOWAIT would let the kernel make the
// device transfer inside the attempt, blocking the process, so each transfer
// goes to the ring. The descriptor gets O_DIRECT at open or later through
// fcntl, after loomkit has seen it without (a cached read first).
TEST(File, DirectTransfersGoToTheRing) {
  in_child([] {
    char path[] = "/var/tmp/loomkit-direct-XXXXXX";
    int made = mkstemp(path);
    ASSERT_GE(made, 0);
    close(made);
    constexpr std::size_t size = 64 * 1024;
    void* raw = nullptr;
    ASSERT_EQ(posix_memalign(&raw, 4096, size), 0);
    auto buf = static_cast<char*>(raw);
    int probe = open(path, O_RDWR | O_DIRECT);
    if (probe < 0) {
      unlink(path);
      free(raw);
      GTEST_SKIP() << "/var/tmp refuses O_DIRECT (" << std::strerror(errno) << "), as tmpfs does";
    }
    close(probe);
    Counter counter;  // another thread could run: the engine's path
    counter.start();
    struct Case {
      const char* how;
      bool direct_at_open;
    };
    for (Case c : {Case{"O_DIRECT at open", true}, Case{"O_DIRECT set by fcntl", false}}) {
      SCOPED_TRACE(c.how);
      int fd = open(path, O_RDWR | (c.direct_at_open ? O_DIRECT : 0));
      ASSERT_GE(fd, 0);
      std::memset(buf, c.direct_at_open ? 'a' : 'b', size);
      if (!c.direct_at_open) {
        // Cached: the attempt serves these, nothing goes to the ring.
        ASSERT_EQ(pwrite(fd, buf, size, 0), static_cast<ssize_t>(size));
        auto before = stats_now();
        ASSERT_EQ(pread(fd, buf, size, 0), static_cast<ssize_t>(size));
        EXPECT_EQ(stats_now().ring_ops, before.ring_ops);
        ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_DIRECT), 0);
      }
      auto before = stats_now();
      ASSERT_EQ(pwrite(fd, buf, size, 0), static_cast<ssize_t>(size)) << std::strerror(errno);
      std::memset(buf, 0, size);
      ASSERT_EQ(pread(fd, buf, size, 0), static_cast<ssize_t>(size)) << std::strerror(errno);
      EXPECT_EQ(buf[0], c.direct_at_open ? 'a' : 'b');
      EXPECT_EQ(buf[size - 1], c.direct_at_open ? 'a' : 'b');
      if (stats_now().io_on_ring) {
        EXPECT_EQ(stats_now().ring_ops, before.ring_ops + 2) << "the write and the read on the ring";
      }
      close(fd);
    }
    counter.finish();
    unlink(path);
    free(raw);
  });
}

// --- Bad input: the same results as the kernel's own calls -----------------

struct Case {
  const char* name;
  // Gets both ends of a pipe holding four bytes and a read-only descriptor of the running
  // executable. kernels gets the same and makes the raw system call.
  long (*ours)(int rfd, int wfd, int file);
  long (*kernels)(int rfd, int wfd, int file);
};

// Shared by all the cases. Its content is not compared, just the return values and errno.
char buffer[64];
// Opaque to the compiler, which would otherwise refuse the calls it can see
// are wrong.
char* volatile bad = reinterpret_cast<char*>(8);
volatile std::size_t huge_count = SIZE_MAX;
volatile int minus_one = -1;

const Case bad_input[] = {
    {"read, bad descriptor", [](int, int, int) -> long { return read(-1, buffer, 1); },
     [](int, int, int) { return syscall(SYS_read, -1, buffer, 1); }},
    {"read, descriptor not open", [](int, int, int) -> long { return read(999, buffer, 1); },
     [](int, int, int) { return syscall(SYS_read, 999, buffer, 1); }},
    {"read, bad buffer", [](int r, int, int) -> long { return read(r, bad, 1); },
     [](int r, int, int) { return syscall(SYS_read, r, bad, 1); }},
    {"read, zero bytes", [](int r, int, int) -> long { return read(r, buffer, 0); },
     [](int r, int, int) { return syscall(SYS_read, r, buffer, 0); }},
    {"read, huge count", [](int r, int, int) -> long { return read(r, buffer, huge_count); },
     [](int r, int, int) { return syscall(SYS_read, r, buffer, huge_count); }},
    {"read, write end", [](int, int w, int) -> long { return read(w, buffer, 1); },
     [](int, int w, int) { return syscall(SYS_read, w, buffer, 1); }},
    {"read, a directory", [](int, int, int) -> long {
       int d = open("/", O_RDONLY | O_DIRECTORY);
       long r = read(d, buffer, 1);
       // close may change errno, and the caller looks at errno after this function returns, so the
       // value from read is kept and put back.
       int e = errno;
       close(d);
       errno = e;
       return r;
     },
     [](int, int, int) {
       int d = open("/", O_RDONLY | O_DIRECTORY);
       long r = syscall(SYS_read, d, buffer, 1);
       int e = errno;
       close(d);
       errno = e;
       return r;
     }},
    {"readv, too many segments", [](int r, int, int) -> long {
       // One segment more than the limit, 1025 on Linux. Static storage makes every segment empty,
       // so the count itself is all there is to refuse.
       static iovec v[IOV_MAX + 1];
       return readv(r, v, IOV_MAX + 1);
     },
     [](int r, int, int) {
       static iovec v[IOV_MAX + 1];
       return syscall(SYS_readv, r, v, IOV_MAX + 1);
     }},
    {"readv, negative count", [](int r, int, int) -> long { return readv(r, nullptr, minus_one); },
     [](int r, int, int) { return syscall(SYS_readv, r, nullptr, -1); }},
    {"pread, a pipe", [](int r, int, int) -> long { return pread(r, buffer, 1, 0); },
     [](int r, int, int) { return syscall(SYS_pread64, r, buffer, 1, 0L); }},
    {"pread, negative offset", [](int, int, int f) -> long { return pread(f, buffer, 1, -1); },
     [](int, int, int f) { return syscall(SYS_pread64, f, buffer, 1, -1L); }},
    {"pread, past the end", [](int, int, int f) -> long { return pread(f, buffer, 8, 1 << 30); },
     [](int, int, int f) { return syscall(SYS_pread64, f, buffer, 8, 1L << 30); }},
    {"pread, a file", [](int, int, int f) -> long { return pread(f, buffer, 8, 2); },
     [](int, int, int f) { return syscall(SYS_pread64, f, buffer, 8, 2L); }},
    {"preadv2, unknown flag", [](int r, int, int) -> long {
       // An offset of -1 asks for the current position, which a pipe accepts, so the flag is the
       // one thing left to object to.
       iovec v{buffer, 1};
       return preadv2(r, &v, 1, -1, 0x40000000);
     },
     [](int r, int, int) {
       iovec v{buffer, 1};
       // The raw call takes the offset as a low and a high half, which explains the extra 0 before
       // the flags.
       return syscall(SYS_preadv2, r, &v, 1, -1L, 0L, 0x40000000L);
     }},
    {"write, bad descriptor", [](int, int, int) -> long { return write(-1, buffer, 1); },
     [](int, int, int) { return syscall(SYS_write, -1, buffer, 1); }},
    {"write, bad buffer", [](int, int w, int) -> long { return write(w, bad, 1); },
     [](int, int w, int) { return syscall(SYS_write, w, bad, 1); }},
    {"write, zero bytes", [](int, int w, int) -> long { return write(w, buffer, 0); },
     [](int, int w, int) { return syscall(SYS_write, w, buffer, 0); }},
    {"write, read end", [](int r, int, int) -> long { return write(r, buffer, 1); },
     [](int r, int, int) { return syscall(SYS_write, r, buffer, 1); }},
    {"write, a read-only file", [](int, int, int f) -> long { return write(f, buffer, 1); },
     [](int, int, int f) { return syscall(SYS_write, f, buffer, 1); }},
    {"pwrite, negative offset", [](int, int w, int) -> long { return pwrite(w, buffer, 1, -5); },
     [](int, int w, int) { return syscall(SYS_pwrite64, w, buffer, 1, -5L); }},
    {"writev, bad segment", [](int, int w, int) -> long {
       // The first segment is good and the second is not. Whether that gives a short count or an
       // error is for the kernel to say, and the library must give the same.
       iovec v[2] = {{buffer, 1}, {bad, 1}};
       return writev(w, v, 2);
     },
     [](int, int w, int) {
       iovec v[2] = {{buffer, 1}, {bad, 1}};
       return syscall(SYS_writev, w, v, 2);
     }},
};

// Each case runs twice, on a pipe that holds a few bytes, and its result and
// errno must match the kernel's; both with nothing else that could run (the
// call goes to the kernel as it is) and with another thread waiting on I/O
// (the engine's path).
void compare_with_kernel(bool engine_path) {
  // Its pipe stays empty during the cases, so the thread that reads it keeps waiting until the end
  // of the function.
  Handover waiting;
  pthread_t waiter{};
  if (engine_path) {
    pthread_create(&waiter, nullptr, read_once, &waiting);
    pthread_yield();
  }
  // Opened once for all the cases, so a case must not move its offset; the successful reads in the
  // table are positional and leave it alone.
  int file = open("/proc/self/exe", O_RDONLY);
  ASSERT_GE(file, 0);
  for (const Case& c : bad_input) {
    long result[2];
    int error[2];
    for (int which = 0; which < 2; ++which) {
      // A new pipe for each call: a read takes bytes out and a write adds some, so the second call
      // would not find the same state in a shared one.
      Pipe p;
      ASSERT_EQ(write(p.w, "abcd", 4), 4);
      // Successful calls leave errno alone, so a value from an earlier case could otherwise look
      // like a difference.
      errno = 0;
      result[which] = which == 0 ? c.ours(p.r, p.w, file) : c.kernels(p.r, p.w, file);
      error[which] = errno;
    }
    EXPECT_EQ(result[0], result[1]) << c.name;
    EXPECT_EQ(error[0], error[1]) << c.name << ": " << std::strerror(error[0]) << " vs "
                                  << std::strerror(error[1]);
  }
  close(file);
  if (engine_path) {
    // Releases the reader after the last case; without this byte the join would not return.
    ASSERT_EQ(write(waiting.pipe.w, "x", 1), 1);
    pthread_join(waiter, nullptr);
  }
}

TEST(BadInput, SameResultsAsTheKernelWithNothingElseToRun) {
  in_child([] { compare_with_kernel(false); });
}

TEST(BadInput, SameResultsAsTheKernelWhileAnotherThreadWaits) {
  in_child([] { compare_with_kernel(true); });
}

// --- fork ------------------------------------------------------------------

TEST(Fork, TheChildHasAnEngineOfItsOwnWhileTheParentsReaderWaits) {
  in_child([] {
    Handover h;
    pthread_t reader;
    ASSERT_EQ(pthread_create(&reader, nullptr, read_once, &h), 0);
    // The reader must be waiting before the fork, so that the child is created in the middle of a
    // wait.
    pthread_yield();  // parked on the pipe
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child's own waits: a thread of its own parks and is woken.
      Handover mine;
      pthread_t t;
      // The child reports by exit status, since a failed expectation would be recorded in its own
      // copy of memory. 2 is thread creation, 3 the write, and 4 a wrong count or wrong bytes.
      if (pthread_create(&t, nullptr, read_once, &mine) != 0) _exit(2);
      pthread_yield();
      if (write(mine.pipe.w, "child", 5) != 5) _exit(3);
      pthread_join(t, nullptr);
      _exit(mine.n == 5 && std::memcmp(mine.got, "child", 5) == 0 ? 0 : 4);
    }
    // Starts at a value other than 0, so it cannot pass for a clean exit before waitpid has filled
    // it in.
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    EXPECT_EQ(h.n, -2) << "the parent's reader saw nothing of the child";
    // The parent's wait must still work after the child has come and gone; the reader gets these
    // six bytes and nothing from the child's pipe.
    ASSERT_EQ(write(h.pipe.w, "parent", 6), 6);
    pthread_join(reader, nullptr);
    EXPECT_EQ(h.n, 6);
  });
}

}  // namespace
