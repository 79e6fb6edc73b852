// The C library's stdio calls on a stream, as loomkit's (stream_call.h):
// each waits while another thread holds the stream, and parks only its
// caller where the C library would wait for a descriptor. The work itself
// is the C library's own call, found at the first call with dlsym.
//
// Most calls are one list (below): the call is made as it is once the
// stream is free, after a wait for the descriptor where the kind of call
// needs one. Calls that can transfer more than the descriptor has ready
// (fgets, getline, fread, fputs, fwrite, the printf family) are written out:
// they go on in pieces, each of which needs at most one transfer, and wait
// before it. The printf family formats first, then writes the text so.
// The commonest calls serve what their stream's buffer holds themselves, as
// the C library's own inline _unlocked forms do (<stdio.h>): a character,
// a line or a block that fits. The _unlocked calls stay the C library's:
// they take no lock, and a program that uses them has said it keeps its
// streams to itself.
//
// Left as they are: fflush(NULL), which flushes every stream; the scanf
// family past its first transfer; a buffer larger than the pipe's room
// (setvbuf), whose flush is one transfer; the program's malloc switching
// inside a call that the buffer serves (ungetc's backup area).

#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <cerrno>
#include <type_traits>

#include "base/export.h"
#include "base/next_definition.h"
#include "posix/libc/stream_call.h"

extern "C" [[noreturn]] void __chk_fail(void);
extern "C" int __vsnprintf_chk(char* s, size_t n, int flag, size_t slen, const char* fmt, va_list ap) noexcept;

namespace loomkit {

namespace {

}  // namespace

}  // namespace loomkit

using namespace loomkit;

// loomkit's definition of the C library's `name`, under a name of its own
// in C++ (the C library's declarations differ in their exception
// specifications).
#define LOOMKIT_STDIO(ret, name, params)                                     \
  extern "C" LOOMKIT_EXPORT ret loomkit_stdio_##name params __asm__(#name); \
  ret loomkit_stdio_##name params

// c_name: the C library's own `name`, through a pointer that starts at a
// stub which looks it up, so that a call costs no test.
#define LOOMKIT_C_SLOT(ret, name, params, args, ...)     \
  using name##_call = ret params;                        \
  ret resolve_##name params;                             \
  constinit name##_call* c_##name = resolve_##name;      \
  ret resolve_##name params {                            \
    c_##name = next_definition<name##_call*>(#name);     \
    return c_##name args;                                \
  }

// --- The list ----------------------------------------------------------------
//
// X(return type, name, parameters, arguments, stream, before): `before` is
// what the call needs first: nothing; for a seek, which flushes, a writable
// descriptor; a readable one unless the buffer serves the call; a writable
// one. A wait that a signal ends (no SA_RESTART) fails the call, as its
// transfer would have failed: -1 (EOF), WEOF.

#define LOOMKIT_STDIO_CALLS(X)                                                                  \
  X(int, fseek, (FILE * f, long off, int whence), (f, off, whence), f, seek)                   \
  X(int, fseeko, (FILE * f, off_t off, int whence), (f, off, whence), f, seek)                 \
  X(int, fseeko64, (FILE * f, off64_t off, int whence), (f, off, whence), f, seek)             \
  X(long, ftell, (FILE * f), (f), f, seek)                                                     \
  X(off_t, ftello, (FILE * f), (f), f, seek)                                                   \
  X(off64_t, ftello64, (FILE * f), (f), f, seek)                                               \
  X(void, rewind, (FILE * f), (f), f, seek)                                                    \
  X(int, fgetpos, (FILE * f, fpos_t * p), (f, p), f, seek)                                     \
  X(int, fgetpos64, (FILE * f, fpos64_t * p), (f, p), f, seek)                                 \
  X(int, fsetpos, (FILE * f, const fpos_t* p), (f, p), f, seek)                                \
  X(int, fsetpos64, (FILE * f, const fpos64_t* p), (f, p), f, seek)                            \
  X(int, setvbuf, (FILE * f, char* b, int mode, size_t n), (f, b, mode, n), f, none)           \
  X(void, setbuf, (FILE * f, char* b), (f, b), f, none)                                        \
  X(void, setbuffer, (FILE * f, char* b, size_t n), (f, b, n), f, none)                        \
  X(void, setlinebuf, (FILE * f), (f), f, none)                                                \
  X(int, feof, (FILE * f), (f), f, none)                                                       \
  X(int, ferror, (FILE * f), (f), f, none)                                                     \
  X(void, clearerr, (FILE * f), (f), f, none)                                                  \
  X(int, fileno, (FILE * f), (f), f, none)                                                     \
  X(int, ungetc, (int c, FILE* f), (c, f), f, none)                                            \
  X(wint_t, ungetwc, (wint_t c, FILE* f), (c, f), f, none)                                     \
  X(int, fwide, (FILE * f, int mode), (f, mode), f, none)                                      \
  X(FILE*, freopen, (const char* path, const char* mode, FILE* f), (path, mode, f), f, none)   \
  X(FILE*, freopen64, (const char* path, const char* mode, FILE* f), (path, mode, f), f, none) \
  X(int, getw, (FILE * f), (f), f, input)                                                      \
  X(int, vfscanf, (FILE * f, const char* fmt, va_list ap), (f, fmt, ap), f, input)             \
  X(int, __isoc99_vfscanf, (FILE * f, const char* fmt, va_list ap), (f, fmt, ap), f, input)    \
  X(int, vscanf, (const char* fmt, va_list ap), (fmt, ap), stdin, input)                       \
  X(int, __isoc99_vscanf, (const char* fmt, va_list ap), (fmt, ap), stdin, input)              \
  X(wint_t, fgetwc, (FILE * f), (f), f, input)                                                 \
  X(wint_t, getwc, (FILE * f), (f), f, input)                                                  \
  X(wint_t, getwchar, (void), (), stdin, input)                                                \
  X(int, vfwscanf, (FILE * f, const wchar_t* fmt, va_list ap), (f, fmt, ap), f, input)         \
  X(int, __isoc99_vfwscanf, (FILE * f, const wchar_t* fmt, va_list ap), (f, fmt, ap), f, input) \
  X(int, vwscanf, (const wchar_t* fmt, va_list ap), (fmt, ap), stdin, input)                   \
  X(int, __isoc99_vwscanf, (const wchar_t* fmt, va_list ap), (fmt, ap), stdin, input)          \
  X(int, putw, (int w, FILE* f), (w, f), f, output)                                            \
  X(int, fputws, (const wchar_t* s, FILE* f), (s, f), f, output)                               \
  X(int, vfwprintf, (FILE * f, const wchar_t* fmt, va_list ap), (f, fmt, ap), f, output)       \
  X(int, vwprintf, (const wchar_t* fmt, va_list ap), (fmt, ap), stdout, output)                \
  X(int, __vfwprintf_chk, (FILE * f, int flag, const wchar_t* fmt, va_list ap), (f, flag, fmt, ap), f, output) \
  X(int, __vwprintf_chk, (int flag, const wchar_t* fmt, va_list ap), (flag, fmt, ap), stdout, output)

namespace {

enum class Before { none, seek, input, output };

// False when a signal ended the wait: the call fails.
bool prepare(StreamCall& call, FILE* f, Before before) {
  switch (before) {
    case Before::none:
      return true;
    case Before::seek:
      // It flushes first; a cookie stream's seek is the program's code.
      if (output_pending(f)) return call.before_write();
      if (f->_fileno < 0) call.hold();
      return true;
    case Before::input:
      return input_buffered(f) || call.before_read();
    case Before::output:
      return call.before_write();
  }
  return true;
}

// What a call of the list returns when it fails.
template <typename T>
T failed_call() {
  if constexpr (std::is_pointer_v<T>)
    return nullptr;
  else if constexpr (std::is_same_v<T, wint_t>)
    return WEOF;
  else if constexpr (!std::is_void_v<T>)
    return static_cast<T>(-1);
}

// The C library's calls written out below.
#define LOOMKIT_C_CALLS(X)                                                                  \
  X(int, fputc, (int c, FILE* f), (c, f))                                                   \
  X(int, fgetc, (FILE * f), (f))                                                            \
  X(wint_t, fputwc, (wchar_t c, FILE* f), (c, f))                                           \
  X(int, fputs, (const char* s, FILE* f), (s, f))                                           \
  X(int, puts, (const char* s), (s))                                                        \
  X(size_t, fwrite, (const void* p, size_t size, size_t count, FILE* f), (p, size, count, f)) \
  X(int, vfprintf, (FILE * f, const char* fmt, va_list ap), (f, fmt, ap))                   \
  X(int, __vfprintf_chk, (FILE * f, int flag, const char* fmt, va_list ap), (f, flag, fmt, ap)) \
  X(void, perror, (const char* s), (s))                                                     \
  X(int, fflush, (FILE * f), (f))                                                           \
  X(int, fclose, (FILE * f), (f))                                                           \
  X(int, pclose, (FILE * f), (f))                                                           \
  X(char*, fgets, (char* s, int n, FILE* f), (s, n, f))                                     \
  X(size_t, fread, (void* p, size_t size, size_t count, FILE* f), (p, size, count, f))      \
  X(ssize_t, getdelim, (char** line, size_t* capacity, int delim, FILE* f), (line, capacity, delim, f)) \
  X(wchar_t*, fgetws, (wchar_t* s, int n, FILE* f), (s, n, f))

LOOMKIT_STDIO_CALLS(LOOMKIT_C_SLOT)
LOOMKIT_C_CALLS(LOOMKIT_C_SLOT)

}  // namespace

#define LOOMKIT_STDIO_LISTED(ret, name, params, args, stream, before) \
  LOOMKIT_STDIO(ret, name, params) {                                  \
    FILE* const stream_of_call = stream;                              \
    StreamCall call(stream_of_call);                                  \
    if (!prepare(call, stream_of_call, Before::before))               \
      return failed_call<ret>();                                      \
    return c_##name args;                                             \
  }
LOOMKIT_STDIO_CALLS(LOOMKIT_STDIO_LISTED)
#undef LOOMKIT_STDIO_LISTED

// --- Output --------------------------------------------------------------------

namespace {

// Writes `n` bytes to `f` in pieces that each need at most one transfer,
// waiting for the descriptor before any that may make one; how many went in
// (fewer when a signal ended a wait).
size_t put_bytes(StreamCall& call, FILE* f, const char* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    size_t left = n - done;
    size_t piece;
    size_t room = output_room(f);
    if (f->_flags & stream_unbuffered) {
      piece = left < PIPE_BUF ? left : PIPE_BUF;  // writable promises that much room
      if (!call.before_write()) break;
    } else if (!f->_IO_buf_base) {
      piece = 1;  // the buffer is made, and the stream's line buffering learnt, here
      if (!call.before_write()) break;
    } else if (room == 0) {
      if (!call.before_write() || fflush_unlocked(f) == EOF) break;
      continue;
    } else {
      piece = left < room ? left : room;
      if ((f->_flags & stream_line_buffered) && memchr(data + done, '\n', piece) && !call.before_write()) break;
    }
    size_t put = fwrite_unlocked(data + done, 1, piece, f);
    done += put;
    if (put < piece) break;
  }
  return done;
}

// Whether putting `n` bytes (with a newline among them or not) may write to
// the descriptor or make the buffer.
bool may_transfer(const FILE* f, size_t n, bool newline) {
  if (f->_flags & stream_unbuffered || !f->_IO_buf_base) return true;
  return n >= output_room(f) || (newline && (f->_flags & stream_line_buffered));
}

// `n` bytes into a byte-oriented stream whose put area takes them, as the
// C library's own put does: true if done.
inline bool put_in_buffer(FILE* f, const char* data, size_t n) {
  if (LOOMKIT_UNLIKELY(held_streams != 0) || f->_mode >= 0 || put_area_room(f) < n) return false;
  memcpy(f->_IO_write_ptr, data, n);
  f->_IO_write_ptr += n;
  return true;
}

// The text of `s` onto `f`: the C library's call where the buffer takes it
// or no wait can be needed (held, since its transfer may switch), else in
// pieces. How many bytes went in.
size_t put_text(FILE* f, const char* s, size_t n) {
  StreamCall call(f);
  if (f->_mode > 0) return fwrite_unlocked(s, 1, n, f);  // fails on a wide stream, as the C library's
  if (!may_transfer(f, n, (f->_flags & stream_line_buffered) && memchr(s, '\n', n))) return fwrite_unlocked(s, 1, n, f);
  if (!call.in_pieces()) return call.before_write() ? fwrite_unlocked(s, 1, n, f) : 0;
  return put_bytes(call, f, s, n);
}

// The printf family's text, formatted first: `n` bytes at `text`, in
// `local` or the program's malloc.
struct Formatted {
  char local[512];
  char* text = local;
  int n = -1;

  Formatted(int flag, const char* fmt, va_list ap) {
    va_list again;
    va_copy(again, ap);
    n = flag < 0 ? vsnprintf(local, sizeof local, fmt, ap)
                 : __vsnprintf_chk(local, sizeof local, flag, sizeof local, fmt, ap);
    if (n >= 0 && static_cast<size_t>(n) >= sizeof local) {
      text = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
      if (!text) {
        n = -1;
        errno = ENOMEM;
      } else {
        vsnprintf(text, static_cast<size_t>(n) + 1, fmt, again);
      }
    }
    va_end(again);
  }
  ~Formatted() {
    if (text != local) free(text);
  }
  Formatted(const Formatted&) = delete;
  Formatted& operator=(const Formatted&) = delete;
};

// vfprintf, or __vfprintf_chk with `flag`. With nobody else to run it is the
// C library's own call; else the text is formatted first, so that it is
// known whether, and how, it must be written out.
int print(FILE* f, int flag, const char* fmt, va_list ap) {
  StreamCall call(f);
  if (!others_may_run() || f->_mode > 0) {
    if (f->_fileno < 0) call.hold();  // a cookie stream's write is the program's code
    return flag < 0 ? c_vfprintf(f, fmt, ap) : c___vfprintf_chk(f, flag, fmt, ap);
  }
  Formatted out(flag, fmt, ap);
  if (out.n < 0) return out.n;
  auto n = static_cast<size_t>(out.n);
  size_t put;
  if (!may_transfer(f, n, (f->_flags & stream_line_buffered) && memchr(out.text, '\n', n))) {
    put = fwrite_unlocked(out.text, 1, n, f);
  } else if (!call.in_pieces()) {
    put = call.before_write() ? fwrite_unlocked(out.text, 1, n, f) : 0;
  } else {
    put = put_bytes(call, f, out.text, n);
  }
  return put == n ? out.n : -1;
}

}  // namespace

namespace {

[[gnu::noinline]] int put_char_slowly(int c, FILE* f) {
  StreamCall call(f);
  if ((may_transfer(f, 1, c == '\n') || f->_IO_write_ptr >= f->_IO_write_end) && !call.before_write()) return EOF;
  return c_fputc(c, f);
}

// A character the put area takes, as the C library's putc_unlocked puts it.
[[gnu::always_inline]] inline int put_char(int c, FILE* f) {
  if (LOOMKIT_LIKELY(held_streams == 0) && f->_IO_write_ptr < f->_IO_write_end)
    return static_cast<unsigned char>(*f->_IO_write_ptr++ = static_cast<char>(c));
  return put_char_slowly(c, f);
}

}  // namespace

LOOMKIT_STDIO(int, fputc, (int c, FILE* f)) { return put_char(c, f); }
LOOMKIT_STDIO(int, putc, (int c, FILE* f)) { return put_char(c, f); }
LOOMKIT_STDIO(int, _IO_putc, (int c, FILE* f)) { return put_char(c, f); }
LOOMKIT_STDIO(int, putchar, (int c)) { return put_char(c, stdout); }

namespace {

[[gnu::noinline]] wint_t put_wide_slowly(wchar_t c, FILE* f) {
  StreamCall call(f);
  if (!call.before_write()) return WEOF;
  return c_fputwc(c, f);
}

// A wide character the wide put area takes needs no transfer (a line-buffered
// or unbuffered stream's area ends where it starts, as the narrow one does).
inline wint_t put_wide(wchar_t c, FILE* f) {
  if (LOOMKIT_LIKELY(held_streams == 0) && f->_mode > 0 && wide_put_room(f)) return c_fputwc(c, f);
  return put_wide_slowly(c, f);
}

}  // namespace

LOOMKIT_STDIO(wint_t, fputwc, (wchar_t c, FILE* f)) { return put_wide(c, f); }
LOOMKIT_STDIO(wint_t, putwc, (wchar_t c, FILE* f)) { return put_wide(c, f); }
LOOMKIT_STDIO(wint_t, putwchar, (wchar_t c)) { return put_wide(c, stdout); }

LOOMKIT_STDIO(int, fputs, (const char* s, FILE* f)) {
  size_t n = strlen(s);
  if (put_in_buffer(f, s, n)) return 1;
  return put_text(f, s, n) == n ? 1 : EOF;
}

LOOMKIT_STDIO(int, puts, (const char* s)) {
  FILE* f = stdout;
  size_t n = strlen(s);
  if (put_area_room(f) > n && put_in_buffer(f, s, n)) {
    *f->_IO_write_ptr++ = '\n';
  } else {
    if (f->_mode > 0) return c_puts(s);
    if (put_text(f, s, n) != n || put_text(f, "\n", 1) != 1) return EOF;
  }
  return n + 1 < INT_MAX ? static_cast<int>(n + 1) : INT_MAX;
}

LOOMKIT_STDIO(size_t, fwrite, (const void* p, size_t size, size_t count, FILE* f)) {
  size_t n = size * count;
  if (n == 0) return c_fwrite(p, size, count, f);
  auto data = static_cast<const char*>(p);
  if (put_in_buffer(f, data, n)) return count;
  size_t put = put_text(f, data, n);
  return put == n ? count : put / size;
}

LOOMKIT_STDIO(int, vfprintf, (FILE * f, const char* fmt, va_list ap)) { return print(f, -1, fmt, ap); }
LOOMKIT_STDIO(int, vprintf, (const char* fmt, va_list ap)) { return print(stdout, -1, fmt, ap); }
LOOMKIT_STDIO(int, __vfprintf_chk, (FILE * f, int flag, const char* fmt, va_list ap)) { return print(f, flag, fmt, ap); }
LOOMKIT_STDIO(int, __vprintf_chk, (int flag, const char* fmt, va_list ap)) { return print(stdout, flag, fmt, ap); }

LOOMKIT_STDIO(int, fprintf, (FILE * f, const char* fmt, ...)) {
  va_list ap;
  va_start(ap, fmt);
  int r = print(f, -1, fmt, ap);
  va_end(ap);
  return r;
}

LOOMKIT_STDIO(int, printf, (const char* fmt, ...)) {
  va_list ap;
  va_start(ap, fmt);
  int r = print(stdout, -1, fmt, ap);
  va_end(ap);
  return r;
}

LOOMKIT_STDIO(int, __fprintf_chk, (FILE * f, int flag, const char* fmt, ...)) {
  va_list ap;
  va_start(ap, fmt);
  int r = print(f, flag, fmt, ap);
  va_end(ap);
  return r;
}

LOOMKIT_STDIO(int, __printf_chk, (int flag, const char* fmt, ...)) {
  va_list ap;
  va_start(ap, fmt);
  int r = print(stdout, flag, fmt, ap);
  va_end(ap);
  return r;
}

// The wide printf family through its va_list forms in the list.
LOOMKIT_STDIO(int, fwprintf, (FILE * f, const wchar_t* fmt, ...)) {
  va_list ap;
  va_start(ap, fmt);
  int r = loomkit_stdio_vfwprintf(f, fmt, ap);
  va_end(ap);
  return r;
}

LOOMKIT_STDIO(int, wprintf, (const wchar_t* fmt, ...)) {
  va_list ap;
  va_start(ap, fmt);
  int r = loomkit_stdio_vfwprintf(stdout, fmt, ap);
  va_end(ap);
  return r;
}

LOOMKIT_STDIO(int, __fwprintf_chk, (FILE * f, int flag, const wchar_t* fmt, ...)) {
  va_list ap;
  va_start(ap, fmt);
  int r = loomkit_stdio___vfwprintf_chk(f, flag, fmt, ap);
  va_end(ap);
  return r;
}

LOOMKIT_STDIO(int, __wprintf_chk, (int flag, const wchar_t* fmt, ...)) {
  va_list ap;
  va_start(ap, fmt);
  int r = loomkit_stdio___vfwprintf_chk(stdout, flag, fmt, ap);
  va_end(ap);
  return r;
}

LOOMKIT_STDIO(void, perror, (const char* s)) {
  StreamCall call(stderr);
  if (call.before_write()) c_perror(s);
}

LOOMKIT_STDIO(int, fflush, (FILE * f)) {
  if (!f) return c_fflush(f);
  StreamCall call(f);
  if ((output_pending(f) || f->_fileno < 0) && !call.before_write()) return EOF;
  return c_fflush(f);
}

LOOMKIT_STDIO(int, fclose, (FILE * f)) {
  StreamCall call(f);
  if (output_pending(f))
    call.before_closing_write();
  else
    call.hold();  // a cookie stream's close is the program's code
  int r = c_fclose(f);
  call.closed();
  return r;
}

LOOMKIT_STDIO(int, pclose, (FILE * f)) {
  StreamCall call(f);
  if (output_pending(f)) call.before_closing_write();
  int r = c_pclose(f);  // waits for the child in the kernel
  call.closed();
  return r;
}

// --- Input ---------------------------------------------------------------------

namespace {

// Takes bytes from f's buffer into `out`, at most `max`, up to and with
// `delim` (-1: none); when nothing is buffered, waits for the descriptor and
// takes one byte, which makes the C library refill its buffer with one
// transfer. 0 at end of file, on an error, or when a signal ended the wait.
size_t take(StreamCall& call, FILE* f, char* out, size_t max, int delim) {
  if (size_t here = input_here(f)) {
    size_t n = here < max ? here : max;
    if (delim >= 0)
      if (auto at = static_cast<const char*>(memchr(f->_IO_read_ptr, delim, n))) n = static_cast<size_t>(at - f->_IO_read_ptr) + 1;
    return fread_unlocked(out, 1, n, f);
  }
  if (!input_buffered(f) && !call.before_read()) return 0;
  int c = getc_unlocked(f);
  if (c == EOF) return 0;
  out[0] = static_cast<char>(c);
  return 1;
}

// The bytes up to and with `delim` in the get area, if it holds `delim`
// within `max` bytes, or `max` bytes; else 0.
size_t served_by_buffer(const FILE* f, size_t max, int delim) {
  size_t here = input_here(f);
  size_t n = here < max ? here : max;
  if (n == 0) return 0;
  if (auto at = static_cast<const char*>(memchr(f->_IO_read_ptr, delim, n))) return static_cast<size_t>(at - f->_IO_read_ptr) + 1;
  return here >= max ? max : 0;
}

char* get_line(FILE* f, char* s, int n) {
  if (LOOMKIT_LIKELY(held_streams == 0) && n > 1 && f->_mode <= 0) {
    if (size_t k = served_by_buffer(f, static_cast<size_t>(n) - 1, '\n')) {
      memcpy(s, f->_IO_read_ptr, k);
      f->_IO_read_ptr += k;
      s[k] = '\0';
      return s;
    }
  }
  StreamCall call(f);
  if (n <= 1 || f->_mode > 0) return c_fgets(s, n, f);
  if (!call.in_pieces()) return call.before_read() ? c_fgets(s, n, f) : nullptr;
  // As the C library's: an error now, not an earlier one, fails the call.
  int old_error = f->_flags & stream_error;
  f->_flags &= ~stream_error;
  char* p = s;
  size_t left = static_cast<size_t>(n) - 1;
  while (left) {
    size_t got = take(call, f, p, left, '\n');
    if (!got) break;
    p += got;
    left -= got;
    if (p[-1] == '\n') break;
  }
  bool failed = p == s || ((f->_flags & stream_error) && errno != EAGAIN);
  f->_flags |= old_error;
  if (failed) return nullptr;
  *p = '\0';
  return s;
}

size_t read_items(FILE* f, void* p, size_t size, size_t count) {
  size_t n = size * count;
  if (LOOMKIT_LIKELY(held_streams == 0) && n && n <= input_here(f)) {
    memcpy(p, f->_IO_read_ptr, n);
    f->_IO_read_ptr += n;
    return count;
  }
  StreamCall call(f);
  if (n == 0 || f->_mode > 0) return c_fread(p, size, count, f);
  if (!call.in_pieces()) return call.before_read() ? c_fread(p, size, count, f) : 0;
  auto out = static_cast<char*>(p);
  size_t done = 0;
  while (done < n) {
    size_t got = take(call, f, out + done, n - done, -1);
    if (!got) break;
    done += got;
  }
  return done == n ? count : done / size;
}

}  // namespace

namespace {

[[gnu::noinline]] int get_char_slowly(FILE* f) {
  StreamCall call(f);
  if (!input_buffered(f) && !call.before_read()) return EOF;
  return c_fgetc(f);
}

// A character the get area holds, as the C library's getc_unlocked takes it.
[[gnu::always_inline]] inline int get_char(FILE* f) {
  if (LOOMKIT_LIKELY(held_streams == 0) && f->_IO_read_ptr < f->_IO_read_end)
    return *reinterpret_cast<unsigned char*>(f->_IO_read_ptr++);
  return get_char_slowly(f);
}

}  // namespace

LOOMKIT_STDIO(int, fgetc, (FILE * f)) { return get_char(f); }
LOOMKIT_STDIO(int, getc, (FILE * f)) { return get_char(f); }
LOOMKIT_STDIO(int, _IO_getc, (FILE * f)) { return get_char(f); }
LOOMKIT_STDIO(int, getchar, (void)) { return get_char(stdin); }

LOOMKIT_STDIO(char*, fgets, (char* s, int n, FILE* f)) { return get_line(f, s, n); }

LOOMKIT_STDIO(char*, __fgets_chk, (char* s, size_t size, int n, FILE* f)) {
  if (n > 0 && static_cast<size_t>(n) > size) __chk_fail();
  return get_line(f, s, n);
}

LOOMKIT_STDIO(size_t, fread, (void* p, size_t size, size_t count, FILE* f)) { return read_items(f, p, size, count); }

LOOMKIT_STDIO(size_t, __fread_chk, (void* p, size_t room, size_t size, size_t count, FILE* f)) {
  size_t n;
  if (__builtin_mul_overflow(size, count, &n) || n > room) __chk_fail();
  return read_items(f, p, size, count);
}

LOOMKIT_STDIO(ssize_t, getdelim, (char** line, size_t* capacity, int delim, FILE* f)) {
  StreamCall call(f);
  if (!line || !capacity || f->_mode > 0) return c_getdelim(line, capacity, delim, f);
  if (!call.in_pieces()) {
    if (!served_by_buffer(f, SIZE_MAX, delim) && !call.before_read()) return -1;
    return c_getdelim(line, capacity, delim, f);
  }
  size_t len = 0;
  for (;;) {
    if (!*line || *capacity < len + 2) {
      size_t want = *capacity < 120 ? 120 : *capacity * 2;
      auto bigger = static_cast<char*>(realloc(*line, want));
      if (!bigger) {
        errno = ENOMEM;
        f->_flags |= stream_error;
        return -1;
      }
      *line = bigger;
      *capacity = want;
    }
    size_t got = take(call, f, *line + len, *capacity - len - 1, delim);
    if (!got) break;
    len += got;
    if (static_cast<unsigned char>((*line)[len - 1]) == static_cast<unsigned char>(delim)) break;
  }
  (*line)[len] = '\0';
  if (len == 0) return -1;
  return static_cast<ssize_t>(len);
}
LOOMKIT_STDIO(ssize_t, __getdelim, (char** line, size_t* capacity, int delim, FILE* f)) {
  return loomkit_stdio_getdelim(line, capacity, delim, f);
}

LOOMKIT_STDIO(ssize_t, getline, (char** line, size_t* capacity, FILE* f)) {
  return loomkit_stdio_getdelim(line, capacity, '\n', f);
}

LOOMKIT_STDIO(wchar_t*, fgetws, (wchar_t* s, int n, FILE* f)) {
  StreamCall call(f);
  if (n <= 1) return c_fgetws(s, n, f);
  if (!call.in_pieces()) return call.before_read() ? c_fgetws(s, n, f) : nullptr;
  int old_error = f->_flags & stream_error;
  f->_flags &= ~stream_error;
  wchar_t* p = s;
  for (int left = n - 1; left > 0; --left) {
    if (!input_buffered(f) && !call.before_read()) break;
    wint_t c = fgetwc_unlocked(f);
    if (c == WEOF) break;
    *p++ = static_cast<wchar_t>(c);
    if (c == L'\n') break;
  }
  bool failed = p == s || ((f->_flags & stream_error) && errno != EAGAIN);
  f->_flags |= old_error;
  if (failed) return nullptr;
  *p = L'\0';
  return s;
}

LOOMKIT_STDIO(wchar_t*, __fgetws_chk, (wchar_t* s, size_t size, int n, FILE* f)) {
  if (n > 0 && static_cast<size_t>(n) > size) __chk_fail();
  return loomkit_stdio_fgetws(s, n, f);
}

// The scanf family through its va_list forms in the list.
LOOMKIT_STDIO(int, fscanf, (FILE * f, const char* fmt, ...)) {
  va_list ap;
  va_start(ap, fmt);
  int r = loomkit_stdio_vfscanf(f, fmt, ap);
  va_end(ap);
  return r;
}

LOOMKIT_STDIO(int, scanf, (const char* fmt, ...)) {
  va_list ap;
  va_start(ap, fmt);
  int r = loomkit_stdio_vfscanf(stdin, fmt, ap);
  va_end(ap);
  return r;
}

LOOMKIT_STDIO(int, __isoc99_fscanf, (FILE * f, const char* fmt, ...)) {
  va_list ap;
  va_start(ap, fmt);
  int r = loomkit_stdio___isoc99_vfscanf(f, fmt, ap);
  va_end(ap);
  return r;
}

LOOMKIT_STDIO(int, __isoc99_scanf, (const char* fmt, ...)) {
  va_list ap;
  va_start(ap, fmt);
  int r = loomkit_stdio___isoc99_vfscanf(stdin, fmt, ap);
  va_end(ap);
  return r;
}

LOOMKIT_STDIO(int, fwscanf, (FILE * f, const wchar_t* fmt, ...)) {
  va_list ap;
  va_start(ap, fmt);
  int r = loomkit_stdio_vfwscanf(f, fmt, ap);
  va_end(ap);
  return r;
}

LOOMKIT_STDIO(int, wscanf, (const wchar_t* fmt, ...)) {
  va_list ap;
  va_start(ap, fmt);
  int r = loomkit_stdio_vfwscanf(stdin, fmt, ap);
  va_end(ap);
  return r;
}

LOOMKIT_STDIO(int, __isoc99_fwscanf, (FILE * f, const wchar_t* fmt, ...)) {
  va_list ap;
  va_start(ap, fmt);
  int r = loomkit_stdio___isoc99_vfwscanf(f, fmt, ap);
  va_end(ap);
  return r;
}

LOOMKIT_STDIO(int, __isoc99_wscanf, (const wchar_t* fmt, ...)) {
  va_list ap;
  va_start(ap, fmt);
  int r = loomkit_stdio___isoc99_vfwscanf(stdin, fmt, ap);
  va_end(ap);
  return r;
}
