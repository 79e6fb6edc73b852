// Stdio and the C library's per-thread texts under loomkit threads. Run once
// per I/O back end and TLS mode (LOOMKIT_IO=uring/poll, LOOMKIT_TLS=own/shared).
// Each body runs in a child with a time limit (io_child.h): a call that
// blocks the whole process shows as a failure, not a hang.
#include "io_child.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <locale.h>
#include <signal.h>
#include <string.h>

#include <string>
#include <vector>
#include <wchar.h>

using namespace io_test;

namespace {

// --- Texts the C library keeps per thread ------------------------------------

struct TextCase {
  const char* name;
  const char* (*text)(int which);  // a text that differs for 0 and 1
};

// The error and signal numbers lie outside the named ones, so the library has to format the text
// into storage instead of handing out a constant string. With 0 and 1 the number asked for differs
// by one, as 1000 and 1001 do for strerror, so the two texts cannot be equal.
const TextCase text_cases[] = {
    {"strerror", [](int w) -> const char* { return strerror(1000 + w); }},
    {"strerror_l", [](int w) -> const char* { return strerror_l(1000 + w, uselocale(nullptr)); }},
    {"strsignal", [](int w) -> const char* { return strsignal(100 + w); }},
    {"strsignal of a real-time signal", [](int w) -> const char* { return strsignal(SIGRTMIN + 1 + w); }},
    {"inet_ntoa", [](int w) -> const char* { return inet_ntoa(in_addr{htonl(0x0a000001u + unsigned(w))}); }},
};

// The asking thread copies the text itself, because the pointer it was given may name storage that
// goes away when that thread ends.
struct TextCall {
  const TextCase* c;
  std::string copy;
};

void* call_text_other(void* arg) {
  auto call = static_cast<TextCall*>(arg);
  call->copy = call->c->text(1);
  return nullptr;
}

// What one thread was given still reads the same after another thread asked
// for another text.
TEST(Texts, AreEachThreadsOwn) {
  in_child([] {
    for (const TextCase& c : text_cases) {
      SCOPED_TRACE(c.name);
      const char* mine = c.text(0);
      ASSERT_NE(mine, nullptr);
      // The raw pointer is kept beside this copy. The copy holds what the text said before the
      // other thread ran, and the last check reads through the pointer again.
      std::string before = mine;
      TextCall other{&c, {}};
      pthread_t t;
      ASSERT_EQ(pthread_create(&t, nullptr, call_text_other, &other), 0);
      pthread_join(t, nullptr);
      // Two equal texts would let a buffer shared between the threads pass the next check
      // unnoticed.
      ASSERT_NE(other.copy, before) << "the case must ask for two different texts";
      EXPECT_EQ(std::string(mine), before);
    }
  });
}

// --- A stream held with flockfile keeps every other stdio call out --------------

// The streams a record is written to: with no descriptor (memory, and a
// cookie stream whose functions are the program's), a pipe read back by the
// test, and a regular file.
struct StreamKind {
  const char* name;
  // Sets *pipe_read just for the pipe kind, and returns null on failure. A stream that writes into
  // *out needs that string to outlive it.
  FILE* (*open)(std::string* out, int* pipe_read);
  // Returns what reached the stream and closes it, so it may be called once, after the other
  // thread has finished with the stream.
  std::string (*contents)(FILE* f, std::string* out, int pipe_read);
};

ssize_t cookie_write(void* cookie, const char* data, size_t n) {
  static_cast<std::string*>(cookie)->append(data, n);
  // Returning the full count tells stdio that the whole block was taken; a smaller count would be
  // treated as a write error.
  return static_cast<ssize_t>(n);
}

const StreamKind stream_kinds[] = {
    {"a cookie stream",
     [](std::string* out, int*) { return fopencookie(out, "w", {nullptr, cookie_write, nullptr, nullptr}); },
     [](FILE* f, std::string* out, int) {
       // Closing flushes the buffered record into the string, so the string must be read after
       // this line.
       fclose(f);
       return *out;
     }},
    {"a pipe through fdopen",
     [](std::string*, int* r) {
       int fds[2];
       if (pipe(fds) != 0) return static_cast<FILE*>(nullptr);
       *r = fds[0];
       return fdopen(fds[1], "w");
     },
     [](FILE* f, std::string*, int r) {
       // This flushes the record and closes the write end. Without the close, the loop below would
       // wait for more data instead of seeing end of file. The five bytes fit in the pipe, so the
       // flush needs no reader yet.
       fclose(f);
       std::string got;
       char buf[256];
       for (ssize_t n; (n = read(r, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
       close(r);
       return got;
     }},
    {"a regular file", [](std::string*, int*) { return tmpfile(); },
     [](FILE* f, std::string*, int) {
       fflush(f);
       // A stream open for both directions needs a flush or a reposition between writing and
       // reading. This also moves back to the start of the record.
       rewind(f);
       std::string got;
       // The int keeps EOF apart from a byte of value 0xFF, which a char could not do.
       for (int c; (c = fgetc(f)) != EOF;) got += static_cast<char>(c);
       fclose(f);
       return got;
     }},
};

// How the other thread writes its "B".
struct PrintCase {
  const char* name;
  void (*print)(FILE* f);
};

const PrintCase print_cases[] = {
    {"fputs", [](FILE* f) { fputs("B", f); }},
    {"fprintf", [](FILE* f) { fprintf(f, "%c", 'B'); }},
    {"putc", [](FILE* f) { putc('B', f); }},
    {"fwrite", [](FILE* f) { fwrite("B", 1, 1, f); }},
};

struct Intruder {
  FILE* f;
  const PrintCase* how;
  // Set after the print call has returned, so false means the call has not started or is still
  // waiting. It is volatile because the test reads it while the other thread runs.
  volatile bool done = false;
};

void* intrude(void* arg) {
  auto in = static_cast<Intruder*>(arg);
  in->how->print(in->f);
  in->done = true;
  return nullptr;
}

TEST(Flockfile, KeepsARecordTogetherWhileOthersPrint) {
  in_child([] {
    for (const StreamKind& kind : stream_kinds)
      for (const PrintCase& how : print_cases) {
        SCOPED_TRACE(std::string(kind.name) + ", the other thread's " + how.name);
        std::string out;
        int pipe_read = -1;
        FILE* f = kind.open(&out, &pipe_read);
        ASSERT_NE(f, nullptr);
        flockfile(f);
        // The stream lock is recursive, so the holder's own calls pass through while another
        // thread's must wait.
        fputs("A1", f);
        Intruder in{f, &how};
        pthread_t t;
        ASSERT_EQ(pthread_create(&t, nullptr, intrude, &in), 0);
        for (int i = 0; i < 20; ++i) sched_yield();  // the other thread has run by now
        EXPECT_FALSE(in.done) << "its call goes through while the stream is held";
        fputs("A2", f);
        funlockfile(f);
        // The join has to follow funlockfile, which the other thread is waiting for, and to
        // precede contents, which closes the stream that thread writes to.
        pthread_join(t, nullptr);
        // "B" was asked for between the two halves but must land after both. A call that ignored
        // the lock would give "A1BA2".
        EXPECT_EQ(kind.contents(f, &out, pipe_read), "A1A2B");
      }
  });
}

// A stream closed while held leaves no lock behind for the next stream at
// its address.
TEST(Flockfile, AStreamClosedWhileHeldLeavesNoLock) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory out of use: no new stream gets the closed one's address";
#endif
  in_child([] {
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    flockfile(f);
    // The lock is held once and never released with funlockfile, so closing the stream is what
    // must drop it.
    fclose(f);
    struct Try {
      FILE* f;
      // Neither success (0) nor a value the try has to return, so a thread that never stored its
      // answer fails the check too.
      int result = -1;
    };
    int reused = 0;
    for (int i = 0; i < 8; ++i) {
      FILE* g = tmpfile();
      ASSERT_NE(g, nullptr);
      Try t{g};
      pthread_t other;
      // The try has to come from another thread: the lock is recursive, so this thread would get
      // in even if its old hold had survived.
      ASSERT_EQ(pthread_create(&other, nullptr, [](void* a) -> void* {
        auto attempt = static_cast<Try*>(a);
        attempt->result = ftrylockfile(attempt->f);
        if (attempt->result == 0) funlockfile(attempt->f);
        return nullptr;
      }, &t), 0);
      pthread_join(other, nullptr);
      EXPECT_EQ(t.result, 0) << "stream " << i << (g == f ? ", at the closed stream's address" : "");
      // Counts the rounds that got the closed stream's address. Just the pointer values are
      // compared; f is not used as a stream after its fclose.
      reused += g == f;
      fclose(g);
    }
    EXPECT_GT(reused, 0) << "no new stream took the closed one's address: the case shows nothing";
  });
}

// The wide calls: the same record kept together on a wide stream.
struct WideCase {
  const char* name;
  void (*print)(FILE* f);
};

const WideCase wide_cases[] = {
    {"fputwc", [](FILE* f) { fputwc(L'B', f); }},
    {"fputws", [](FILE* f) { fputws(L"B", f); }},
    {"fwprintf", [](FILE* f) { fwprintf(f, L"%lc", L'B'); }},
};

// There is no done flag here, so this case checks the order of the text and not whether the call
// was still waiting.
struct WideIntruder {
  FILE* f;
  const WideCase* how;
};

TEST(Flockfile, KeepsAWideRecordTogether) {
  in_child([] {
    for (const WideCase& how : wide_cases) {
      SCOPED_TRACE(how.name);
      FILE* f = tmpfile();
      ASSERT_NE(f, nullptr);
      // A stream takes its orientation once, so it is made wide before any output; a positive
      // result confirms it.
      ASSERT_GT(fwide(f, 1), 0);
      flockfile(f);
      fputws(L"A1", f);
      WideIntruder in{f, &how};
      pthread_t t;
      ASSERT_EQ(pthread_create(&t, nullptr, [](void* a) -> void* {
        auto w = static_cast<WideIntruder*>(a);
        w->how->print(w->f);
        return nullptr;
      }, &in), 0);
      for (int i = 0; i < 20; ++i) sched_yield();
      fputws(L"A2", f);
      funlockfile(f);
      pthread_join(t, nullptr);
      rewind(f);
      wchar_t got[16] = {};
      // The record has no newline, so the read ends at end of file. Its five characters and the
      // terminator fit in the 16 places.
      ASSERT_NE(fgetws(got, 16, f), nullptr);
      EXPECT_EQ(std::wstring(got), L"A1A2B");
      fclose(f);
    }
  });
}

// --- Stdio that would wait parks only its caller ------------------------------

struct Channel {
  FILE* in;
  FILE* out;
};

// Gives two null streams when the pipe cannot be made. Each stream owns its own end, and the
// reader sees end of file once out is closed.
Channel stdio_pipe() {
  int fds[2];
  if (pipe(fds) != 0) return {nullptr, nullptr};
  return {fdopen(fds[0], "r"), fdopen(fds[1], "w")};
}

// The lines the writer sends: short ones in pieces with a flush between
// (the reader sees half a line), and long ones that fill the pipe many times
// over.
std::vector<std::string> lines_to_send() {
  std::vector<std::string> lines;
  for (int i = 0; i < 60; ++i) {
    // Every tenth line is long: i = 9 gives 70009 characters, more than the usual 65536-byte pipe
    // holds. The others run from 1 to 79, so i = 8 gives 8 % 7 * 13 + 1 = 14.
    std::size_t len = i % 10 == 9 ? 70000 + static_cast<std::size_t>(i) : static_cast<std::size_t>(i % 7) * 13 + 1;
    std::string line;
    for (std::size_t j = 0; j < len; ++j) line += static_cast<char>('a' + (i + j) % 26);
    lines.push_back(line + "\n");
  }
  return lines;
}

struct Writer {
  FILE* out;
  std::vector<std::string> lines;
};

// Sends each line in one of three ways, chosen by i % 3. The long lines are 9, 19, 29, 39, 49 and
// 59, so each way gets two of them. The thread closes the stream itself, and the test must not
// close it again.
void* write_lines(void* arg) {
  auto w = static_cast<Writer*>(arg);
  for (std::size_t i = 0; i < w->lines.size(); ++i) {
    const std::string& line = w->lines[i];
    // The shortest line is one letter and a newline, so half is at least 1 and both pieces hold
    // something.
    std::size_t half = line.size() / 2;
    if (i % 3 == 0) {
      fwrite(line.data(), 1, half, w->out);
      fflush(w->out);
      sched_yield();
      fputs(line.c_str() + half, w->out);
    } else if (i % 3 == 1) {
      fprintf(w->out, "%s", line.c_str());
    } else {
      for (char c : line) putc(c, w->out);
    }
    // Without this flush the end of a line could stay in the writer's buffer while the reader
    // waits for it.
    fflush(w->out);
  }
  fclose(w->out);
  return nullptr;
}

// How the reader reads one line (empty at end of file).
struct ReadCase {
  const char* name;
  // Null means the test reads with fread, using the length of the line it expects.
  std::string (*read_line)(FILE* in);
};

const ReadCase read_cases[] = {
    {"fgets",
     [](FILE* in) {
       std::string line;
       char buf[1000];
       while (fgets(buf, sizeof buf, in)) {
         line += buf;
         if (line.back() == '\n') break;
       }
       return line;
     }},
    {"getline",
     [](FILE* in) {
       char* buf = nullptr;
       size_t cap = 0;
       ssize_t n = getline(&buf, &cap, in);
       std::string line = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
       // The buffer belongs to the caller even when getline fails, so it is freed on both paths.
       free(buf);
       return line;
     }},
    {"fgetc",
     [](FILE* in) {
       std::string line;
       for (int c; (c = fgetc(in)) != EOF;) {
         line += static_cast<char>(c);
         if (c == '\n') break;
       }
       return line;
     }},
    {"fread",  // the line's length is known to the reader here: what was sent
     nullptr},
};

TEST(Pipe, TwoThreadsTalkThroughFdopenStreams) {
  in_child([] {
    const std::vector<std::string> lines = lines_to_send();
    for (const ReadCase& how : read_cases) {
      SCOPED_TRACE(how.name);
      Channel c = stdio_pipe();
      ASSERT_NE(c.in, nullptr);
      Counter counter;
      counter.start();
      // The writer gets its own copy of the lines, so the two threads share just the pipe.
      Writer w{c.out, lines};
      pthread_t writer;
      ASSERT_EQ(pthread_create(&writer, nullptr, write_lines, &w), 0);
      for (const std::string& want : lines) {
        std::string got;
        if (how.read_line) {
          got = how.read_line(c.in);
        } else {
          got.resize(want.size());
          // fread waits for the full count or end of file, so halves are joined. Cutting the
          // string to the count returned makes a short read show in the size check.
          got.resize(fread(got.data(), 1, want.size(), c.in));
        }
        ASSERT_EQ(got.size(), want.size());
        ASSERT_EQ(got, want);
      }
      // The writer closes its end after the last line, so anything but EOF here is surplus data.
      EXPECT_EQ(fgetc(c.in), EOF);
      pthread_join(writer, nullptr);
      counter.finish();
      EXPECT_GT(counter.count, 0);
      fclose(c.in);
    }
  });
}

void* write_wide_halves(void* arg) {
  auto out = static_cast<FILE*>(arg);
  for (int i = 0; i < 20; ++i) {
    fputws(L"half a ", out);
    fflush(out);
    sched_yield();
    fwprintf(out, L"line %d\n", i);
    fflush(out);
  }
  fclose(out);
  return nullptr;
}

TEST(Pipe, FgetwsReadsHalfLinesWhileTheWriterRuns) {
  in_child([] {
    // The locale comes before fwide because a stream's character conversion is fixed when it
    // becomes wide.
    setlocale(LC_ALL, "C.UTF-8");
    Channel c = stdio_pipe();
    ASSERT_NE(c.in, nullptr);
    ASSERT_GT(fwide(c.in, 1), 0);
    ASSERT_GT(fwide(c.out, 1), 0);
    pthread_t writer;
    ASSERT_EQ(pthread_create(&writer, nullptr, write_wide_halves, c.out), 0);
    wchar_t line[64];
    for (int i = 0; i < 20; ++i) {
      // The first flush delivers "half a " with no newline, so fgetws has to keep waiting for the
      // rest. The longest line, number 19, is 15 characters and fits.
      ASSERT_NE(fgetws(line, 64, c.in), nullptr) << "line " << i;
      EXPECT_EQ(std::wstring(line), L"half a line " + std::to_wstring(i) + L"\n");
    }
    EXPECT_EQ(fgetwc(c.in), WEOF);
    pthread_join(writer, nullptr);
    fclose(c.in);
  });
}

struct LineReader {
  FILE* in;
  std::string line;
  volatile bool done = false;
};

void* read_a_line(void* arg) {
  auto r = static_cast<LineReader*>(arg);
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t n = getline(&buf, &cap, r->in);
  if (n > 0) r->line.assign(buf, static_cast<size_t>(n));
  free(buf);
  r->done = true;
  return nullptr;
}

TEST(Pipe, GetlineOnAnEmptyPipeLetsTheOthersCompute) {
  in_child([] {
    Channel c = stdio_pipe();
    ASSERT_NE(c.in, nullptr);
    Counter counter;
    counter.start();
    LineReader r{c.in, {}};
    pthread_t reader;
    ASSERT_EQ(pthread_create(&reader, nullptr, read_a_line, &r), 0);
    // Sampled once the reader exists, so the increase checked below falls within the sleep, while
    // the pipe is still empty.
    long before = counter.count;
    usleep(50000);  // the reader waits meanwhile, the counter counts
    EXPECT_GT(counter.count, before);
    EXPECT_FALSE(r.done);
    fputs("the line\n", c.out);
    fflush(c.out);
    pthread_join(reader, nullptr);
    counter.finish();
    EXPECT_EQ(r.line, "the line\n");
    fclose(c.out);
    fclose(c.in);
  });
}

void* read_until_cancelled(void* arg) {
  char buf[64];
  fgets(buf, sizeof buf, static_cast<FILE*>(arg));
  return nullptr;
}

// fgets is a cancellation point, as its read is on the host; the cancelled
// reader leaves the stream free.
TEST(Pipe, ACancelledReaderLeavesTheStreamFree) {
  in_child([] {
    Channel c = stdio_pipe();
    ASSERT_NE(c.in, nullptr);
    pthread_t reader;
    ASSERT_EQ(pthread_create(&reader, nullptr, read_until_cancelled, c.in), 0);
    for (int i = 0; i < 10; ++i) sched_yield();  // parked in fgets by now
    ASSERT_EQ(pthread_cancel(reader), 0);
    void* result = nullptr;
    pthread_join(reader, &result);
    EXPECT_EQ(result, PTHREAD_CANCELED);
    // Tried from this thread, which does not own the lock, so 0 means that nobody holds it. The
    // write and read that follow show that the stream still works as well.
    EXPECT_EQ(ftrylockfile(c.in), 0) << "the cancelled reader still holds the stream";
    funlockfile(c.in);
    fputs("after\n", c.out);
    fflush(c.out);
    char buf[64];
    ASSERT_NE(fgets(buf, sizeof buf, c.in), nullptr);
    EXPECT_STREQ(buf, "after\n");
    fclose(c.out);
    fclose(c.in);
  });
}

// The same when the cancellation point is the program's own read inside a
// cookie stream's function, which the C library calls while the stream is
// held: the unwinding lets the stream go, as the host's does.
ssize_t cookie_read_pipe(void* cookie, char* into, size_t n) {
  // The result of read already has the meaning a cookie function needs: a byte count, 0 at end of
  // file, or -1 on error. The cookie points at the descriptor, which must outlive the stream.
  return read(*static_cast<int*>(cookie), into, n);
}

TEST(Cookie, ACancelledReaderInTheCookiesReadLeavesTheStreamFree) {
  in_child([] {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE* in = fopencookie(&fds[0], "r", {cookie_read_pipe, nullptr, nullptr, nullptr});
    ASSERT_NE(in, nullptr);
    pthread_t reader;
    ASSERT_EQ(pthread_create(&reader, nullptr, read_until_cancelled, in), 0);
    for (int i = 0; i < 10; ++i) sched_yield();  // parked in the cookie's read by now
    ASSERT_EQ(pthread_cancel(reader), 0);
    void* result = nullptr;
    pthread_join(reader, &result);
    EXPECT_EQ(result, PTHREAD_CANCELED);
    EXPECT_EQ(ftrylockfile(in), 0) << "the cancelled reader still holds the stream";
    funlockfile(in);
    ASSERT_EQ(write(fds[1], "after\n", 6), 6);
    char buf[64];
    ASSERT_NE(fgets(buf, sizeof buf, in), nullptr);
    EXPECT_STREQ(buf, "after\n");
    fclose(in);
    close(fds[1]);
  });
}

// A caught signal ends a waiting read as it ends the read on the host: with
// EINTR and the stream's error set, unless its handler has SA_RESTART, when
// the call goes on waiting.
volatile sig_atomic_t signals_handled = 0;
void count_signal(int) { signals_handled = signals_handled + 1; }

struct SignalRead {
  const char* name;
  // Returns false when the call gave no data, and then leaves *got alone. How much it stores
  // depends on the call: from "word\n", fgetc takes "w" and fscanf takes "word".
  bool (*read)(FILE* in, std::string* got);
};

const SignalRead signal_reads[] = {
    {"fgets",
     [](FILE* in, std::string* got) {
       char buf[64];
       if (!fgets(buf, sizeof buf, in)) return false;
       *got = buf;
       return true;
     }},
    {"getline",
     [](FILE* in, std::string* got) {
       char* buf = nullptr;
       size_t cap = 0;
       ssize_t n = getline(&buf, &cap, in);
       if (n > 0) got->assign(buf, static_cast<size_t>(n));
       free(buf);
       return n > 0;
     }},
    {"fgetc",
     [](FILE* in, std::string* got) {
       int c = fgetc(in);
       if (c == EOF) return false;
       *got = std::string(1, static_cast<char>(c));
       return true;
     }},
    {"fscanf",
     [](FILE* in, std::string* got) {
       char word[32];
       if (fscanf(in, "%31s", word) != 1) return false;
       *got = word;
       return true;
     }},
};

struct SignalledReader {
  FILE* in;
  const SignalRead* how;
  std::string got;
  bool ok = false;
  int error = 0;
  volatile bool done = false;
};

void* read_while_signalled(void* arg) {
  auto r = static_cast<SignalledReader*>(arg);
  // Cleared so that an error left from before the read is not mistaken for its result. errno
  // belongs to the thread, so this thread must also save it for the test.
  errno = 0;
  r->ok = r->how->read(r->in, &r->got);
  r->error = errno;
  r->done = true;
  return nullptr;
}

TEST(Pipe, ASignalEndsAWaitingReadUnlessItsHandlerRestarts) {
  in_child([] {
    for (bool restart : {false, true})
      for (const SignalRead& how : signal_reads) {
        SCOPED_TRACE(std::string(how.name) + (restart ? ", SA_RESTART" : ", no SA_RESTART"));
        struct sigaction sa {};
        sa.sa_handler = count_signal;
        sa.sa_flags = restart ? SA_RESTART : 0;
        ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);
        Channel c = stdio_pipe();
        ASSERT_NE(c.in, nullptr);
        SignalledReader r{c.in, &how, {}};
        pthread_t reader;
        ASSERT_EQ(pthread_create(&reader, nullptr, read_while_signalled, &r), 0);
        for (int i = 0; i < 10; ++i) sched_yield();  // parked by now
        // The count runs on through all the cases, so each one compares with its own starting
        // value.
        sig_atomic_t before = signals_handled;
        ASSERT_EQ(pthread_kill(reader, SIGUSR1), 0);
        for (int i = 0; i < 10; ++i) sched_yield();
        EXPECT_EQ(signals_handled, before + 1);
        if (!restart) {
          // Nothing has been written to the pipe, so this join returns only if the signal ended
          // the read.
          pthread_join(reader, nullptr);
          EXPECT_FALSE(r.ok);
          EXPECT_EQ(r.error, EINTR);
          EXPECT_TRUE(ferror(c.in));
        } else {
          EXPECT_FALSE(r.done) << "the read went on waiting";
          fputs("word\n", c.out);
          fflush(c.out);
          pthread_join(reader, nullptr);
          EXPECT_TRUE(r.ok);
          // The first letter is what the four calls have in common, since fgetc reads no further.
          EXPECT_EQ(r.got.substr(0, 1), "w");
        }
        fclose(c.out);
        fclose(c.in);
      }
  });
}

struct Flusher {
  FILE* out;
  volatile bool done = false;
  // fflush returns 0 or EOF, so -2 shows that it has not returned yet.
  int result = -2;
};

void* flush_it(void* arg) {
  auto f = static_cast<Flusher*>(arg);
  f->result = fflush(f->out);
  f->done = true;
  return nullptr;
}

TEST(Pipe, FflushIntoAFullPipeParksOnlyTheWriter) {
  in_child([] {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Shrinking the pipe lets one 4096-byte block fill it, so the next write has to wait.
    ASSERT_GT(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
    std::string block(4096, 'x');
    ASSERT_EQ(write(fds[1], block.data(), block.size()), 4096);  // full now
    FILE* out = fdopen(fds[1], "w");
    ASSERT_NE(out, nullptr);
    // These bytes stay in the stream's buffer, so the full pipe is first met by the fflush on the
    // other thread.
    ASSERT_EQ(fwrite(block.data(), 1, 1000, out), 1000u);  // in the buffer
    Counter counter;
    counter.start();
    Flusher f{out};
    pthread_t flusher;
    ASSERT_EQ(pthread_create(&flusher, nullptr, flush_it, &f), 0);
    long before = counter.count;
    usleep(50000);
    EXPECT_GT(counter.count, before);
    EXPECT_FALSE(f.done);
    std::vector<char> drained(8192);
    ssize_t total = 0;
    // 4096 bytes were in the pipe and 1000 in the buffer, which makes 5096. Stopping at that total
    // matters because the write end is still open, and one more read would wait for good.
    while (total < 5096) {
      ssize_t n = read(fds[0], drained.data(), drained.size());
      ASSERT_GT(n, 0);
      total += n;
    }
    pthread_join(flusher, nullptr);
    counter.finish();
    EXPECT_EQ(f.result, 0);
    EXPECT_EQ(total, 5096);
    fclose(out);
    close(fds[0]);
  });
}

}  // namespace
