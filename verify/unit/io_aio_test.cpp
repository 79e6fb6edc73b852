// POSIX asynchronous I/O served by loomkit threads: requests complete while
// the program goes on, and no kernel thread is started. Run once per I/O
// back end.
#include "io_child.h"

#include <aio.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>

#include <atomic>
#include <functional>
#include <vector>

using namespace io_test;

namespace {

// Each kernel thread of the process has one directory in /proc/self/task; the name test skips "."
// and "..". A result of 1 therefore means that only the initial kernel thread exists, however many
// loomkit threads there are.
int kernel_threads() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

// Fields not set here are zero. The block comes back by value, which is fine before submission
// only: once submitted, a request is known by the address of its block, so the caller's variable
// must stay in place until the request is done.
aiocb request(int fd, void* buf, std::size_t n, off_t offset) {
  aiocb cb{};
  cb.aio_fildes = fd;
  cb.aio_buf = buf;
  cb.aio_nbytes = n;
  cb.aio_offset = offset;
  return cb;
}

TEST(Aio, AReadOfAPipeCompletesWhenDataComesAndNoKernelThreadRuns) {
  in_child([] {
    Pipe p;
    char buf[16] = {};
    aiocb cb = request(p.r, buf, sizeof buf, 0);
    ASSERT_EQ(aio_read(&cb), 0);
    // These turns let the request's thread start and find the pipe empty, so EINPROGRESS below is
    // about a read that is waiting and not one still queued.
    for (int i = 0; i < 5; ++i) pthread_yield();
    EXPECT_EQ(aio_error(&cb), EINPROGRESS);
    EXPECT_EQ(kernel_threads(), 1);
    ASSERT_EQ(write(p.w, "async", 5), 5);
    const aiocb* list[] = {&cb};
    ASSERT_EQ(aio_suspend(list, 1, nullptr), 0);
    EXPECT_EQ(aio_error(&cb), 0);
    // The result is collected once, and only after aio_error has stopped saying EINPROGRESS.
    EXPECT_EQ(aio_return(&cb), 5);
    EXPECT_EQ(std::string(buf, 5), "async");
    EXPECT_EQ(kernel_threads(), 1);
  });
}

// The request's notification adds 1 and the list's adds 10, so the total tells which of them ran:
// 11 means each ran once.
std::atomic<int> notified{0};

TEST(Aio, WritesFsyncAndListsOnAFile) {
  in_child([] {
    char path[] = "/var/tmp/loomkit-aio-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The file has no name from here on and vanishes when fd is closed, even if the child dies
    // early.
    unlink(path);
    char a[] = "first", b[] = "second";
    // The offsets put "first" in bytes 0 to 4 and "second" in bytes 5 to 10, so the file holds the
    // same 11 bytes whichever write finishes first.
    aiocb wa = request(fd, a, 5, 0), wb = request(fd, b, 6, 5);
    wa.aio_lio_opcode = LIO_WRITE;
    wb.aio_lio_opcode = LIO_WRITE;
    // A null entry is skipped by lio_listio but still counts towards the length, hence 3 for two
    // writes.
    aiocb* writes[] = {&wa, nullptr, &wb};
    // LIO_WAIT returns when the whole list is done, so the results can be taken without
    // aio_suspend.
    ASSERT_EQ(lio_listio(LIO_WAIT, writes, 3, nullptr), 0);
    EXPECT_EQ(aio_return(&wa), 5);
    EXPECT_EQ(aio_return(&wb), 6);
    // A sync request uses the descriptor only; there is no buffer, length or offset to give.
    aiocb sync = request(fd, nullptr, 0, 0);
    ASSERT_EQ(aio_fsync(O_SYNC, &sync), 0);
    const aiocb* list[] = {&sync};
    ASSERT_EQ(aio_suspend(list, 1, nullptr), 0);
    EXPECT_EQ(aio_error(&sync), 0);

    char back[11] = {};
    aiocb ra = request(fd, back, 11, 0);
    ra.aio_lio_opcode = LIO_READ;
    ra.aio_sigevent.sigev_notify = SIGEV_THREAD;
    ra.aio_sigevent.sigev_notify_function = [](sigval) { ++notified; };
    aiocb* reads[] = {&ra};
    sigevent all{};
    all.sigev_notify = SIGEV_THREAD;
    all.sigev_notify_function = [](sigval v) { notified += v.sival_int; };
    all.sigev_value.sival_int = 10;
    // LIO_NOWAIT returns at once, so ra, back and the list's requests must outlive the call; the
    // suspend below waits for the read.
    ASSERT_EQ(lio_listio(LIO_NOWAIT, reads, 1, &all), 0);
    const aiocb* rl[] = {&ra};
    // This waits for the read, not for the notifications, which may still be to come. The loop
    // after it is bounded, so a lost notification ends in a failed expectation on the count and
    // not in an endless wait.
    ASSERT_EQ(aio_suspend(rl, 1, nullptr), 0);
    // A notification runs program code, which may be preempted: give it turns.
    for (int i = 0; i < 1000 && notified.load() != 11; ++i) pthread_yield();
    EXPECT_EQ(aio_return(&ra), 11);
    EXPECT_EQ(std::string(back, 11), "firstsecond");
    EXPECT_EQ(notified.load(), 11) << "the request's and the list's notifications";
    close(fd);
  });
}

TEST(Aio, SuspendTimesOutWithEagain) {
  in_child([] {
    Pipe p;
    char buf[4];
    aiocb cb = request(p.r, buf, sizeof buf, 0);
    ASSERT_EQ(aio_read(&cb), 0);
    const aiocb* list[] = {&cb};
    timespec ts{0, 100'000'000};
    double start = now_s();
    errno = 0;
    EXPECT_EQ(aio_suspend(list, 1, &ts), -1);
    EXPECT_EQ(errno, EAGAIN);
    // The timeout is 0.1 s; 2 ms of slack allows for small differences in how time is measured.
    EXPECT_GE(now_s() - start, 0.1 - 0.002);
    // Under way: not cancelled; then it completes normally.
    EXPECT_EQ(aio_cancel(p.r, &cb), AIO_NOTCANCELED);
    // The timed-out suspend left the request itself alone. Two bytes are enough to finish it
    // although the buffer holds four, since a pipe read returns what is there.
    ASSERT_EQ(write(p.w, "ok", 2), 2);
    ASSERT_EQ(aio_suspend(list, 1, nullptr), 0);
    EXPECT_EQ(aio_return(&cb), 2);
  });
}

TEST(Aio, ARequestNotYetStartedIsCancelled) {
  in_child([] {
    Pipe p;
    char buf[4];
    aiocb cb = request(p.r, buf, sizeof buf, 0);
    ASSERT_EQ(aio_read(&cb), 0);
    // Nothing since aio_read has yielded, unlike in the first test, so the request has not begun
    // its read. A null block asks for every request on the descriptor to be cancelled.
    EXPECT_EQ(aio_cancel(p.r, nullptr), AIO_CANCELED);
    EXPECT_EQ(aio_error(&cb), ECANCELED);
    EXPECT_EQ(aio_return(&cb), -1);
    for (int i = 0; i < 5; ++i) pthread_yield();  // its thread ends without reading
    ASSERT_EQ(write(p.w, "xy", 2), 2);
    EXPECT_EQ(read(p.r, buf, 2), 2) << "the cancelled request took nothing";
    // With the cancelled request finished, the descriptor has nothing outstanding.
    EXPECT_EQ(aio_cancel(p.r, nullptr), AIO_ALLDONE);
  });
}

// Errors the host's library gives at once, compared with it: its own
// functions, loaded from the C library directly.
TEST(Aio, ImmediateErrorsAreTheHosts) {
  in_child([] {
    // RTLD_NOLOAD gives a handle to the C library already in the process. Looking names up through
    // that handle finds its own functions, where a plain call such as aio_read goes to loomkit's.
    void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(libc, nullptr);
    auto host_read = reinterpret_cast<int (*)(aiocb*)>(dlsym(libc, "aio_read"));
    auto host_fsync = reinterpret_cast<int (*)(int, aiocb*)>(dlsym(libc, "aio_fsync"));
    auto host_cancel = reinterpret_cast<int (*)(int, aiocb*)>(dlsym(libc, "aio_cancel"));
    auto host_lio = reinterpret_cast<int (*)(int, aiocb* const[], int, sigevent*)>(dlsym(libc, "lio_listio"));
    ASSERT_TRUE(host_read && host_fsync && host_cancel && host_lio);
    char buf[4];
    // Each closure yields the call's result times 1000 plus errno, so that one comparison covers
    // both: -1 with errno 22 is -978.
    struct Case {
      const char* name;
      std::function<int()> ours, hosts;
    };
    auto bad_priority = [&](int (*f)(aiocb*)) {
      aiocb cb = request(0, buf, 1, 0);
      cb.aio_reqprio = -1;
      return f(&cb) * 1000 + errno;
    };
    Pipe p;
    // The count passed with this array is 0, so the mode is the only thing wrong in the lio_listio
    // case.
    aiocb* none[1] = {nullptr};
    const Case cases[] = {
        {"aio_read, bad priority", [&] { return bad_priority(aio_read); }, [&] { return bad_priority(host_read); }},
        {"aio_fsync, bad operation", [&] {
           // Each closure builds a block of its own, so neither library sees what the other may
           // have left in it.
           aiocb cb = request(p.w, nullptr, 0, 0);
           return aio_fsync(12345, &cb) * 1000 + errno;
         },
         [&] {
           aiocb cb = request(p.w, nullptr, 0, 0);
           return host_fsync(12345, &cb) * 1000 + errno;
         }},
        {"aio_fsync, bad descriptor", [&] {
           aiocb cb = request(-1, nullptr, 0, 0);
           return aio_fsync(O_SYNC, &cb) * 1000 + errno;
         },
         [&] {
           aiocb cb = request(-1, nullptr, 0, 0);
           return host_fsync(O_SYNC, &cb) * 1000 + errno;
         }},
        {"aio_cancel, bad descriptor", [&] { return aio_cancel(-1, nullptr) * 1000 + errno; },
         [&] { return host_cancel(-1, nullptr) * 1000 + errno; }},
        {"aio_cancel, nothing to cancel", [&] { return aio_cancel(p.r, nullptr) * 1000 + errno; },
         [&] { return host_cancel(p.r, nullptr) * 1000 + errno; }},
        {"aio_cancel, descriptor mismatch", [&] {
           // The block names the write end while the call names the read end.
           aiocb cb = request(p.w, buf, 1, 0);
           return aio_cancel(p.r, &cb) * 1000 + errno;
         },
         [&] {
           aiocb cb = request(p.w, buf, 1, 0);
           return host_cancel(p.r, &cb) * 1000 + errno;
         }},
        {"lio_listio, bad mode", [&] { return lio_listio(99, none, 0, nullptr) * 1000 + errno; },
         [&] { return host_lio(99, none, 0, nullptr) * 1000 + errno; }},
    };
    for (const auto& c : cases) {
      // A call that succeeds need not touch errno, as when there is nothing to cancel, so a value
      // left by the previous call would otherwise be compared.
      errno = 0;
      int ours = c.ours();
      errno = 0;
      int hosts = c.hosts();
      EXPECT_EQ(ours, hosts) << c.name;
    }
  });
}

}  // namespace
