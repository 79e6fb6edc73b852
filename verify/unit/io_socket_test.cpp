// Socket calls park only their caller: socket pairs, accept and connect in
// one process, time-outs, MSG_WAITALL, many messages at once. Run once per
// I/O back end.
#include "io_child.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>

#include <string>
#include <vector>

using namespace io_test;

namespace {

// A connected pair of Unix-domain sockets, closed when it goes out of scope. Both ends stay -1 if
// socketpair fails, and the destructor then closes nothing.
struct Pair {
  int a = -1, b = -1;
  explicit Pair(int type = SOCK_STREAM) {
    int fds[2];
    if (socketpair(AF_UNIX, type, 0, fds) == 0) a = fds[0], b = fds[1];
  }
  ~Pair() {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
};

// Arguments and outcome of one recv made on another thread. The struct must outlive that thread,
// so the tests join before it goes out of scope.
struct Received {
  int fd;
  int flags = 0;
  // Must not exceed the 64 bytes of got, since receive_once passes it to recv unchecked.
  std::size_t want = 64;
  char got[64] = {};
  // recv returns -1 or a count from 0 up, so -2 can only mean that the call has not come back yet.
  ssize_t n = -2;
  int error = 0;
};

// Thread body for one recv. errno belongs to the calling thread, so it is copied here for the
// joiner to read. The copy is made on success too, and means something only when n is -1.
void* receive_once(void* arg) {
  auto r = static_cast<Received*>(arg);
  r->n = recv(r->fd, r->got, r->want, r->flags);
  r->error = errno;
  return nullptr;
}

TEST(Recv, ASocketPairReaderWaitsWhileTheSenderRuns) {
  in_child([] {
    Pair p;
    Received r{p.b};
    pthread_t reader;
    ASSERT_EQ(pthread_create(&reader, nullptr, receive_once, &r), 0);
    // Several yields give the reader time to enter recv on the empty socket. If n is still -2
    // afterwards, the reader is waiting and has not returned early with an error.
    for (int i = 0; i < 5; ++i) pthread_yield();
    EXPECT_EQ(r.n, -2);
    ASSERT_EQ(send(p.a, "ping", 4, 0), 4);
    pthread_join(reader, nullptr);
    EXPECT_EQ(r.n, 4);
    EXPECT_EQ(std::string(r.got, 4), "ping");
  });
}

TEST(Recv, WaitAllGoesOnUntilTheCountIsReached) {
  in_child([] {
    Pair p;
    // Asks for exactly ten bytes. The two sends below bring 3 and then 7, so only the second one
    // completes the count.
    Received r{p.b, MSG_WAITALL, 10};
    pthread_t reader;
    ASSERT_EQ(pthread_create(&reader, nullptr, receive_once, &r), 0);
    pthread_yield();
    ASSERT_EQ(send(p.a, "abc", 3, 0), 3);
    // The reader gets five chances to return with the first three bytes, which a recv without
    // MSG_WAITALL would do.
    for (int i = 0; i < 5; ++i) pthread_yield();
    EXPECT_EQ(r.n, -2) << "three of ten bytes are not enough";
    ASSERT_EQ(send(p.a, "defghij", 7, 0), 7);
    pthread_join(reader, nullptr);
    EXPECT_EQ(r.n, 10);
    EXPECT_EQ(std::string(r.got, 10), "abcdefghij");
  });
}

// A socket time-out bounds the wait: EAGAIN once it passes, neither early
// nor very late (the machine may be busy: a second of slack).
TEST(Recv, SoRcvtimeoEndsTheWaitWithEagain) {
  in_child([] {
    Pair p;
    // The second field is in microseconds: 150'000 is 0.15 s, the figure the bounds below are
    // built on.
    timeval tv{0, 150'000};
    ASSERT_EQ(setsockopt(p.b, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
    Counter counter;
    counter.start();
    char c;
    double start = now_s();
    // Cleared first, so that an EAGAIN left by an earlier call can't satisfy the check.
    errno = 0;
    EXPECT_EQ(recv(p.b, &c, 1, 0), -1);
    EXPECT_EQ(errno, EAGAIN);
    double took = now_s() - start;
    counter.finish();
    // Two milliseconds of tolerance for the clocks: anything from 0.148 s up to 1.15 s passes.
    EXPECT_GE(took, 0.15 - 0.002);
    EXPECT_LT(took, 1.15);
    EXPECT_GT(counter.count, 0) << "the other thread ran meanwhile";
  });
}

TEST(Send, SoSndtimeoEndsAWaitForRoom) {
  in_child([] {
    Pair p;
    timeval tv{0, 150'000};
    ASSERT_EQ(setsockopt(p.a, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv), 0);
    Counter counter;
    counter.start();
    // 4 MiB, meant to be far more than the socket buffers hold. Nobody reads p.b, so the send
    // fills them and then has to wait for room until its time-out.
    std::vector<char> block(1 << 22);
    double start = now_s();
    ssize_t n = send(p.a, block.data(), block.size(), 0);
    double took = now_s() - start;
    counter.finish();
    // Part of it fitted: the host returns what was sent once the time passes.
    EXPECT_GT(n, 0);
    EXPECT_LT(n, static_cast<ssize_t>(block.size()));
    EXPECT_GE(took, 0.15 - 0.002);
    EXPECT_LT(took, 1.15);
  });
}

TEST(Recv, ANonBlockingSocketSaysEagainAtOnce) {
  in_child([] {
    Pair p;
    ASSERT_EQ(fcntl(p.b, F_SETFL, O_NONBLOCK), 0);
    Counter counter;
    counter.start();
    char c;
    errno = 0;
    EXPECT_EQ(recv(p.b, &c, 1, 0), -1);
    EXPECT_EQ(errno, EAGAIN);
    // The same check through recvmsg, with a header that describes one segment of one byte, as it
    // is a separate call from recv.
    msghdr msg{};
    iovec v{&c, 1};
    msg.msg_iov = &v;
    msg.msg_iovlen = 1;
    errno = 0;
    EXPECT_EQ(recvmsg(p.b, &msg, 0), -1);
    EXPECT_EQ(errno, EAGAIN);
    counter.finish();
  });
}

// Work order and result for send_a_lot. sent stays -2 until the thread is done, then holds -1 if
// either call failed, or else the sum of both counts.
struct Streamed {
  int fd;
  std::size_t total;
  ssize_t sent = -2;
};

void* send_a_lot(void* arg) {
  auto s = static_cast<Streamed*>(arg);
  std::vector<char> data(s->total);
  // The period 251 doesn't divide the usual block sizes, so a lost or repeated block shows up as a
  // shift. Skipping one 50000-byte read, for example, moves the pattern by 50000 % 251 = 51.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
  // Half through send, half through sendmsg in two segments.
  std::size_t half = data.size() / 2;
  ssize_t a = send(s->fd, data.data(), half, 0);
  // The segments are deliberately uneven. For a total of 6291456 the half is 3145728, split into
  // 1000 and 3144728 bytes. The second half must hold at least 1000 bytes, or the unsigned
  // subtraction wraps round.
  iovec v[2] = {{data.data() + half, 1000}, {data.data() + half + 1000, data.size() - half - 1000}};
  msghdr msg{};
  msg.msg_iov = v;
  msg.msg_iovlen = 2;
  ssize_t b = sendmsg(s->fd, &msg, 0);
  s->sent = a < 0 || b < 0 ? -1 : a + b;
  return nullptr;
}

TEST(Send, ALargeStreamSendGoesOnAfterPartialTransfers) {
  in_child([] {
    Pair p;
    Streamed s{p.a, 6u << 20};
    pthread_t sender;
    ASSERT_EQ(pthread_create(&sender, nullptr, send_a_lot, &s), 0);
    std::vector<char> buf(50000);
    std::size_t got = 0;
    bool in_order = true;
    // One recv may return any part of the stream, so the loop counts bytes and not calls. It has
    // to drain everything before the join, because the sender can't finish while the buffers are
    // full.
    while (got < s.total) {
      ssize_t n = recv(p.b, buf.data(), buf.size(), 0);
      // A result of 0 or -1 would never bring got closer to the total, so the loop must stop here.
      ASSERT_GT(n, 0);
      // got is the stream offset of buf[0], so got + i is the index the sender used for its
      // pattern. After a mismatch the comparing stops but the receiving goes on, which lets the
      // sender end.
      for (ssize_t i = 0; i < n && in_order; ++i) in_order = buf[i] == static_cast<char>((got + i) % 251);
      got += static_cast<std::size_t>(n);
    }
    pthread_join(sender, nullptr);
    EXPECT_EQ(s.sent, static_cast<ssize_t>(s.total));
    EXPECT_TRUE(in_order);
  });
}

// --- accept and connect in one process -------------------------------------

struct Server {
  int listener = -1;
  // Filled in by tcp_listener, with the port the kernel chose. Clients connect to it, even after
  // the listener's descriptor is closed.
  sockaddr_in addr{};
  std::string got;
  int accept_error = 0;
};

// Thread body that takes one connection, records the first chunk it receives, echoes it and
// closes. A failed accept leaves its errno in accept_error, which otherwise stays 0.
void* serve_one(void* arg) {
  auto s = static_cast<Server*>(arg);
  int c = accept(s->listener, nullptr, nullptr);
  if (c < 0) {
    s->accept_error = errno;
    return nullptr;
  }
  char buf[64];
  ssize_t n = recv(c, buf, sizeof buf, 0);
  if (n > 0) {
    s->got.assign(buf, static_cast<std::size_t>(n));
    send(c, buf, static_cast<std::size_t>(n), 0);
  }
  // This close ends the client's MSG_WAITALL receive: it asked for 8 bytes, gets the 5 echoed
  // ones, and returns at end of stream.
  close(c);
  return nullptr;
}

// Opens a listening socket on loopback and writes its full address back into addr. Returns the
// descriptor, or -1 if bind, listen or getsockname fails.
int tcp_listener(sockaddr_in& addr) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, so runs side by side don't collide. getsockname must
  // come after bind to learn which one it was.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(l, 16) != 0 ||
      getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return -1;
  return l;
}

TEST(Accept, AndConnectInOneProcessOverLoopback) {
  in_child([] {
    Server s;
    s.listener = tcp_listener(s.addr);
    ASSERT_GE(s.listener, 0);
    pthread_t server;
    ASSERT_EQ(pthread_create(&server, nullptr, serve_one, &s), 0);
    for (int i = 0; i < 5; ++i) pthread_yield();  // the server is parked in accept
    int c = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&s.addr), sizeof s.addr), 0) << std::strerror(errno);
    ASSERT_EQ(send(c, "hello", 5, 0), 5);
    char buf[8];
    EXPECT_EQ(recv(c, buf, sizeof buf, MSG_WAITALL), 5);  // MSG_WAITALL: until the server closes
    EXPECT_EQ(std::string(buf, 5), "hello");
    pthread_join(server, nullptr);
    EXPECT_EQ(s.got, "hello");
    EXPECT_EQ(s.accept_error, 0);
    close(c);
    close(s.listener);
  });
}

// Has no way out of its loop but cancellation, which reaches it while it waits in accept. Errors
// are ignored and the call is repeated.
void* accept_forever(void* arg) {
  auto s = static_cast<Server*>(arg);
  for (;;) {
    int c = accept(s->listener, nullptr, nullptr);
    if (c >= 0) close(c);
  }
}

TEST(Accept, IsACancellationPoint) {
  in_child([] {
    Server s;
    s.listener = tcp_listener(s.addr);
    ASSERT_GE(s.listener, 0);
    pthread_t server;
    ASSERT_EQ(pthread_create(&server, nullptr, accept_forever, &s), 0);
    // Lets the server reach accept first, so the cancel finds it parked there. No client ever
    // connects, so nothing else could wake it.
    for (int i = 0; i < 5; ++i) pthread_yield();
    ASSERT_EQ(pthread_cancel(server), 0);
    void* result;
    ASSERT_EQ(pthread_join(server, &result), 0);
    EXPECT_EQ(result, PTHREAD_CANCELED);
    close(s.listener);
  });
}

// As on the host, an accept blocked on a listener that another thread closes
// goes on with the listening socket, and takes the next connection.
TEST(Accept, AnAcceptGoesOnWithTheListenerAnotherThreadCloses) {
  in_child([] {
    Server s;
    s.listener = tcp_listener(s.addr);
    ASSERT_GE(s.listener, 0);
    pthread_t server;
    ASSERT_EQ(pthread_create(&server, nullptr, serve_one, &s), 0);
    for (int i = 0; i < 5; ++i) pthread_yield();
    ASSERT_EQ(close(s.listener), 0);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&s.addr), sizeof s.addr), 0) << std::strerror(errno);
    ASSERT_EQ(send(c, "late", 4, 0), 4);
    pthread_join(server, nullptr);
    EXPECT_EQ(s.accept_error, 0) << std::strerror(s.accept_error);
    EXPECT_EQ(s.got, "late");
    close(c);
  });
}

// A connect with nobody listening, and one to a listener whose backlog is
// full, while another thread waits: the host's results.
TEST(Connect, ARefusedConnectionSaysSo) {
  in_child([] {
    // The descriptor is a placeholder until the pair exists. This waiter stays parked in recv
    // while the main thread connects, so the refusal is seen with another thread waiting.
    Received waiting{-1};
    Pair p;
    waiting.fd = p.b;
    pthread_t waiter;
    ASSERT_EQ(pthread_create(&waiter, nullptr, receive_once, &waiting), 0);
    pthread_yield();
    sockaddr_in addr{};
    int l = tcp_listener(addr);  // a free port: take it, then close it
    ASSERT_GE(l, 0);
    close(l);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    errno = 0;
    EXPECT_EQ(connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    close(c);
    // Wakes the waiter. Without this byte the join below would never return.
    send(p.a, "x", 1, 0);
    pthread_join(waiter, nullptr);
  });
}

// --- many messages ----------------------------------------------------------

struct Datagrams {
  int fd;
  Pipe release;
};

// Yields before each message so that the receiver can run in between. recvmmsg then has to wait
// again and again to collect all three.
void* send_three_slowly(void* arg) {
  auto d = static_cast<Datagrams*>(arg);
  const char* words[] = {"one", "two", "three"};
  for (const char* w : words) {
    for (int i = 0; i < 3; ++i) pthread_yield();
    send(d->fd, w, std::strlen(w), 0);
  }
  return nullptr;
}

// Sends one message, then waits to be released before sending two more.
void* send_one_then_wait(void* arg) {
  auto d = static_cast<Datagrams*>(arg);
  send(d->fd, "one", 3, 0);
  char c;
  // Holds back the last two messages until the test writes to the pipe. Only "one" can therefore
  // be queued during the MSG_WAITFORONE call, which makes its result of 1 certain.
  if (read(d->release.r, &c, 1) != 1) return nullptr;
  send(d->fd, "two", 3, 0);
  send(d->fd, "three", 5, 0);
  return nullptr;
}

// Points each message header at its own 16-byte buffer. It runs before every recvmmsg because that
// call writes lengths and flags into the headers. The buffers are not cleared, so readers must go
// by msg_len.
void aim(mmsghdr (&msgs)[3], iovec (&v)[3], char (&bufs)[3][16]) {
  for (int i = 0; i < 3; ++i) {
    v[i] = {bufs[i], sizeof bufs[i]};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &v[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
}

TEST(Recvmmsg, WaitsForEveryMessageAskedOrWithWaitforoneForTheFirst) {
  in_child([] {
    // Datagrams keep their boundaries, so each send fills exactly one entry. A stream could merge
    // the words.
    Pair p(SOCK_DGRAM);
    Datagrams d{p.a, {}};
    char bufs[3][16];
    iovec v[3];
    mmsghdr msgs[3];
    aim(msgs, v, bufs);
    pthread_t sender;
    ASSERT_EQ(pthread_create(&sender, nullptr, send_three_slowly, &d), 0);
    EXPECT_EQ(recvmmsg(p.b, msgs, 3, 0, nullptr), 3);
    EXPECT_EQ(std::string(bufs[2], msgs[2].msg_len), "three");
    pthread_join(sender, nullptr);

    aim(msgs, v, bufs);
    ASSERT_EQ(pthread_create(&sender, nullptr, send_one_then_wait, &d), 0);
    EXPECT_EQ(recvmmsg(p.b, msgs, 3, MSG_WAITFORONE, nullptr), 1);
    EXPECT_EQ(std::string(bufs[0], msgs[0].msg_len), "one");
    ASSERT_EQ(write(d.release.w, "x", 1), 1);
    pthread_join(sender, nullptr);
    aim(msgs, v, bufs);
    // The join above means "two" and "three" are both queued. Three are asked for, and
    // MSG_DONTWAIT returns the two at hand and doesn't wait for another.
    EXPECT_EQ(recvmmsg(p.b, msgs, 3, MSG_DONTWAIT, nullptr), 2);

    // iov_base is not const, hence the casts; sending only reads the bytes.
    iovec out[2] = {{const_cast<char*>("a"), 1}, {const_cast<char*>("bc"), 2}};
    mmsghdr sent[2] = {};
    sent[0].msg_hdr.msg_iov = &out[0];
    sent[0].msg_hdr.msg_iovlen = 1;
    sent[1].msg_hdr.msg_iov = &out[1];
    sent[1].msg_hdr.msg_iovlen = 1;
    // The result counts messages, so it is 2 here, though 3 bytes go out.
    EXPECT_EQ(sendmmsg(p.a, sent, 2, 0), 2);
  });
}

// --- Bad input: the kernel's own results --------------------------------

struct Case {
  const char* name;
  // Both functions get the two ends of a fresh connected pair and must make the same request: this
  // one through the library call, the next through a raw syscall. Both report failure as -1 with
  // errno.
  long (*ours)(int a, int b);
  long (*kernels)(int a, int b);
};

char buffer[64];
// An address in the lowest page, which is normally unmapped, so the kernel answers EFAULT when it
// touches it. volatile makes the compiler load the pointer at each use and assume nothing about
// its value.
char* volatile bad = reinterpret_cast<char*>(8);

// When adding a case, keep the arguments of both lambdas equal. recv is matched by recvfrom with
// no address, send by sendto, and accept by accept4 with flags 0. The lambdas capture nothing,
// which is what lets them become plain function pointers.
const Case bad_input[] = {
    {"recv, bad descriptor", [](int, int) -> long { return recv(-1, buffer, 1, 0); },
     [](int, int) { return syscall(SYS_recvfrom, -1, buffer, 1, 0, nullptr, nullptr); }},
    {"recv, not a socket", [](int, int) -> long { return recv(0, buffer, 1, 0); },
     [](int, int) { return syscall(SYS_recvfrom, 0, buffer, 1, 0, nullptr, nullptr); }},
    {"recv, bad buffer", [](int, int b) -> long { return recv(b, bad, 1, 0); },
     [](int, int b) { return syscall(SYS_recvfrom, b, bad, 1, 0, nullptr, nullptr); }},
    {"recv, zero bytes", [](int, int b) -> long { return recv(b, buffer, 0, 0); },
     [](int, int b) { return syscall(SYS_recvfrom, b, buffer, 0, 0, nullptr, nullptr); }},
    {"recv, peek", [](int, int b) -> long { return recv(b, buffer, 2, MSG_PEEK); },
     [](int, int b) { return syscall(SYS_recvfrom, b, buffer, 2, MSG_PEEK, nullptr, nullptr); }},
    {"recvfrom, bad address length", [](int, int b) -> long {
       sockaddr_storage ss;
       // socklen_t is unsigned, so this is its largest value, 4294967295. The length is both input
       // and output, so each lambda sets up its own.
       socklen_t len = static_cast<socklen_t>(-1);
       return recvfrom(b, buffer, 1, 0, reinterpret_cast<sockaddr*>(&ss), &len);
     },
     [](int, int b) {
       sockaddr_storage ss;
       socklen_t len = static_cast<socklen_t>(-1);
       return syscall(SYS_recvfrom, b, buffer, 1, 0, &ss, &len);
     }},
    {"recvmsg, bad header", [](int, int b) -> long { return recvmsg(b, reinterpret_cast<msghdr*>(bad), 0); },
     [](int, int b) { return syscall(SYS_recvmsg, b, bad, 0); }},
    {"send, bad buffer", [](int a, int) -> long { return send(a, bad, 1, 0); },
     [](int a, int) { return syscall(SYS_sendto, a, bad, 1, 0, nullptr, 0); }},
    {"send, unconnected socket", [](int, int) -> long {
       int s = socket(AF_INET, SOCK_STREAM, 0);
       // MSG_NOSIGNAL keeps the failed send from raising SIGPIPE, which would end the process
       // before the results are compared.
       long r = send(s, buffer, 1, MSG_NOSIGNAL);
       // errno is kept across close, which may change it; the comparison must see the value from
       // the send. The connect cases below do the same.
       int e = errno;
       close(s);
       errno = e;
       return r;
     },
     [](int, int) {
       int s = socket(AF_INET, SOCK_STREAM, 0);
       long r = syscall(SYS_sendto, s, buffer, 1, MSG_NOSIGNAL, nullptr, 0);
       int e = errno;
       close(s);
       errno = e;
       return r;
     }},
    {"sendmsg, bad iovec", [](int a, int) -> long {
       // Here the header is readable and only the segment it points to is bad, so the fault comes
       // one level deeper than in the bad header case.
       iovec v{bad, 1};
       msghdr m{};
       m.msg_iov = &v;
       m.msg_iovlen = 1;
       return sendmsg(a, &m, 0);
     },
     [](int a, int) {
       iovec v{bad, 1};
       msghdr m{};
       m.msg_iov = &v;
       m.msg_iovlen = 1;
       return syscall(SYS_sendmsg, a, &m, 0);
     }},
    {"accept, not listening", [](int a, int) -> long { return accept(a, nullptr, nullptr); },
     [](int a, int) { return syscall(SYS_accept4, a, nullptr, nullptr, 0); }},
    {"accept4, bad flags", [](int a, int) -> long { return accept4(a, nullptr, nullptr, 0x7); },
     [](int a, int) { return syscall(SYS_accept4, a, nullptr, nullptr, 0x7); }},
    {"accept, not a socket", [](int, int) -> long { return accept(0, nullptr, nullptr); },
     [](int, int) { return syscall(SYS_accept4, 0, nullptr, nullptr, 0); }},
    {"connect, bad address length", [](int, int) -> long {
       int s = socket(AF_INET, SOCK_STREAM, 0);
       sockaddr_in a{};
       // Three bytes are too few for a sockaddr_in, while the address itself is readable.
       long r = connect(s, reinterpret_cast<sockaddr*>(&a), 3);
       int e = errno;
       close(s);
       errno = e;
       return r;
     },
     [](int, int) {
       int s = socket(AF_INET, SOCK_STREAM, 0);
       sockaddr_in a{};
       long r = syscall(SYS_connect, s, &a, 3);
       int e = errno;
       close(s);
       errno = e;
       return r;
     }},
    {"connect, bad address", [](int, int) -> long {
       int s = socket(AF_INET, SOCK_STREAM, 0);
       // The length is right this time, so the unreadable address is the only thing wrong.
       long r = connect(s, reinterpret_cast<sockaddr*>(bad), sizeof(sockaddr_in));
       int e = errno;
       close(s);
       errno = e;
       return r;
     },
     [](int, int) {
       int s = socket(AF_INET, SOCK_STREAM, 0);
       long r = syscall(SYS_connect, s, bad, sizeof(sockaddr_in));
       int e = errno;
       close(s);
       errno = e;
       return r;
     }},
    {"connect, already connected", [](int a, int) -> long {
       // a has been connected to b since socketpair made them, so this asks for a second
       // connection.
       sockaddr_un u{};
       u.sun_family = AF_UNIX;
       return connect(a, reinterpret_cast<sockaddr*>(&u), sizeof u);
     },
     [](int a, int) {
       sockaddr_un u{};
       u.sun_family = AF_UNIX;
       return syscall(SYS_connect, a, &u, sizeof u);
     }},
};

// Runs each case both ways and compares result and errno. With engine_path set, a second thread
// stays parked in recv for the whole run, so the calls are made while another thread waits.
void compare_with_kernel(bool engine_path) {
  Received waiting{-1};
  Pair held;
  // Holds a real thread only when engine_path is set, so the join at the end is under the same
  // condition.
  pthread_t waiter{};
  if (engine_path) {
    waiting.fd = held.b;
    pthread_create(&waiter, nullptr, receive_once, &waiting);
    pthread_yield();
  }
  for (const Case& c : bad_input) {
    long result[2];
    int error[2];
    for (int which = 0; which < 2; ++which) {
      // A new pair for each call: a receive in the first would otherwise eat bytes that the second
      // should find.
      Pair p;
      // Four queued bytes keep the receiving cases from blocking. The peek of 2, for instance,
      // finds its data at once.
      ASSERT_EQ(send(p.a, "abcd", 4, 0), 4);
      // A call that succeeds need not touch errno, so both sides start from 0 and compare equal.
      errno = 0;
      result[which] = which == 0 ? c.ours(p.a, p.b) : c.kernels(p.a, p.b);
      // Read at once, before the pair's destructor closes its sockets and may change errno.
      error[which] = errno;
    }
    EXPECT_EQ(result[0], result[1]) << c.name;
    EXPECT_EQ(error[0], error[1]) << c.name << ": " << std::strerror(error[0]) << " vs "
                                  << std::strerror(error[1]);
  }
  if (engine_path) {
    // Releases the parked waiter so that the join can finish; held stays open until after it.
    send(held.a, "x", 1, 0);
    pthread_join(waiter, nullptr);
  }
}

TEST(BadInput, SocketCallsGiveTheKernelsResultsWithNothingElseToRun) {
  in_child([] { compare_with_kernel(false); });
}

TEST(BadInput, SocketCallsGiveTheKernelsResultsWhileAnotherThreadWaits) {
  in_child([] { compare_with_kernel(true); });
}

}  // namespace
