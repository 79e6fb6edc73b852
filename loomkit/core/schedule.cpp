// Chosen schedules: the generator, pct's priorities, the decision's count,
// digest and log, and the replay (schedule.h). The switching itself is the
// scheduler's (take_schedule_point, take_next).
//
// Determinism: a decision depends only on the decisions before it and on
// what the threads did since, never on an address or a time: threads are
// named by their serial, and the candidates are visited in the run queue's
// order, which follows the order they became ready in.

#include "core/schedule.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "arch/raw_syscall.h"
#include "base/private_memory.h"
#include "base/raw_io.h"
#include "base/settings.h"
#include "base/watched_calls.h"
#include "core/scheduler_state.h"

namespace loomkit {

bool schedule_chosen = false;

namespace {

// splitmix64: small, well known, and good enough to pick among threads.
std::uint64_t generator_state = 0;
std::uint64_t next_random() {
  std::uint64_t z = (generator_state += 0x9e3779b97f4a7c15);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  return z ^ (z >> 31);
}
// Uniform in [0, n) (n > 0), with no division.
std::uint64_t below(std::uint64_t n) {
  return static_cast<std::uint64_t>((static_cast<unsigned __int128>(next_random()) * n) >> 64);
}

ScheduleKind kind = ScheduleKind::fifo;
bool ended = false;
std::uint64_t points = 0;
std::uint64_t digest = 0xcbf29ce484222325;  // FNV-1a's offset basis
std::uint32_t next_serial = 1;              // the initial thread's is 0

// pct: the change points, sorted, and the ranks that drop a thread below
// every other (a new thread's rank has the top bit set).
constexpr unsigned max_depth = 1024;
std::uint64_t change_points[max_depth];
unsigned changes = 0;
unsigned next_change = 0;
std::uint64_t next_low_rank = std::uint64_t{1} << 62;

std::uint64_t rank_for(std::uint32_t serial) {
  return ((next_random() | std::uint64_t{1} << 63) & ~std::uint64_t{0xffffffff}) | serial;
}

// ---- messages, with no stdio: they may come from inside the scheduler ----

struct Line {
  char text[4096 + 256];
  std::size_t used = 0;
  Line& add(const char* s) {
    while (*s && used < sizeof text - 1) text[used++] = *s++;
    return *this;
  }
  Line& number(std::uint64_t v) {
    char digits[21];
    int n = 0;
    do digits[n++] = static_cast<char>('0' + v % 10), v /= 10;
    while (v);
    while (n && used < sizeof text - 1) text[used++] = digits[--n];
    return *this;
  }
  Line& hex(std::uint64_t v) {
    for (int shift = 60; shift >= 0 && used < sizeof text - 1; shift -= 4)
      text[used++] = "0123456789abcdef"[(v >> shift) & 15];
    return *this;
  }
  void write_to_stderr() {
    text[used++] = '\n';
    raw_write(STDERR_FILENO, text, used);
  }
};

// ---- what identifies the program: its executable and argument count ----

struct ProgramId {
  char path[4096];
  std::uint64_t argc = 0;
};
ProgramId this_program;

void identify_program(ProgramId& id) {
  long n = raw_syscall(SYS_readlink, "/proc/self/exe", id.path, sizeof id.path - 1);
  id.path[n > 0 ? n : 0] = 0;
  int fd = static_cast<int>(raw_syscall(SYS_openat, AT_FDCWD, "/proc/self/cmdline", O_RDONLY | O_CLOEXEC));
  if (fd < 0) return;
  char chunk[4096];
  long got;
  while ((got = raw_syscall(SYS_read, fd, chunk, sizeof chunk)) > 0)
    for (long i = 0; i < got; ++i) id.argc += chunk[i] == 0;
  raw_syscall(SYS_close, fd);
}

// ---- the log being written ----

int log_fd = -1;
unsigned char log_buffer[16384];
std::size_t log_used = 0;

void flush_log() {
  std::size_t at = 0;
  while (at < log_used) {
    long n = raw_syscall(SYS_write, log_fd, log_buffer + at, log_used - at);
    if (n == -EINTR) continue;
    if (n <= 0) break;  // a full disk: the log is left short, and says so at replay
    at += static_cast<std::size_t>(n);
  }
  log_used = 0;
}

void log_number(std::uint64_t v) {
  if (log_used + 10 > sizeof log_buffer) flush_log();
  do {
    unsigned char byte = v & 0x7f;
    v >>= 7;
    log_buffer[log_used++] = static_cast<unsigned char>(byte | (v ? 0x80 : 0));
  } while (v);
}

void log_text(const char* s) {
  while (*s) {
    if (log_used == sizeof log_buffer) flush_log();
    log_buffer[log_used++] = static_cast<unsigned char>(*s++);
  }
}

constexpr const char* log_magic = "loomkit schedule log 1\n";

void open_log(const char* path) {
  log_fd = static_cast<int>(
      raw_syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (log_fd < 0) {
    Line().add("loomkit: bad setting LOOMKIT_SCHEDULE_LOG='").add(path).add("': cannot write it: ")
        .add(strerrordesc_np(-log_fd)).write_to_stderr();
    _exit(bad_setting_status);
  }
  // Out of the way of the descriptors a program numbers itself (a dup2 onto
  // 3, say), where the soft limit allows it.
  long high = raw_syscall(SYS_fcntl, log_fd, F_DUPFD_CLOEXEC, 900);
  if (high >= 0) {
    raw_syscall(SYS_close, log_fd);
    log_fd = static_cast<int>(high);
  }
  log_text(log_magic);
  log_text("schedule ");
  log_text(settings().schedule_text);
  log_text("\nprogram ");
  log_text(this_program.path);
  char argc[24];
  Line l;
  l.number(this_program.argc);
  std::memcpy(argc, l.text, l.used);
  argc[l.used] = 0;
  log_text(" ");
  log_text(argc);
  log_text(settings().virtual_time ? "\ntime virtual\n\n" : "\ntime real\n\n");
}

// ---- the log being replayed ----

const unsigned char* replay_data = nullptr;
std::size_t replay_size = 0;
std::size_t replay_at = 0;

// A replay that stops leaves no record of its own: no summary line comes
// after its message, from _exit (posix/process/process_exit.cpp) or anywhere.
[[noreturn]] void stop_replay() {
  ended = true;
  schedule_chosen = false;
  _exit(replay_mismatch_status);
}

[[noreturn]] void replay_stops(const char* why, std::uint64_t at_point) {
  Line l;
  l.add("loomkit: replay of ").add(settings().schedule_replay);
  if (at_point) l.add(" stopped at scheduling point ").number(at_point);
  l.add(": ").add(why).write_to_stderr();
  stop_replay();
}

bool read_number(std::uint64_t& v) {
  v = 0;
  for (unsigned shift = 0; shift < 64; shift += 7) {
    if (replay_at == replay_size) return false;
    unsigned char byte = replay_data[replay_at++];
    v |= std::uint64_t{byte & 0x7fu} << shift;
    if (!(byte & 0x80)) return true;
  }
  return false;  // longer than any number written
}

// The header's next line, without its newline, or null.
const char* header_line(char* out, std::size_t room) {
  std::size_t n = 0;
  while (replay_at < replay_size && replay_data[replay_at] != '\n') {
    if (n + 1 >= room) return nullptr;
    out[n++] = static_cast<char>(replay_data[replay_at++]);
  }
  if (replay_at == replay_size) return nullptr;
  ++replay_at;
  out[n] = 0;
  return out;
}

void read_replay(const char* path) {
  int fd = static_cast<int>(raw_syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC));
  if (fd < 0) {
    Line().add("loomkit: replay of ").add(path).add(": cannot read it: ").add(strerrordesc_np(-fd))
        .write_to_stderr();
    stop_replay();
  }
  struct stat st;
  if (raw_syscall(SYS_fstat, fd, &st) != 0 || !S_ISREG(st.st_mode)) replay_stops("not a regular file", 0);
  replay_size = static_cast<std::size_t>(st.st_size);
  auto data = static_cast<unsigned char*>(private_alloc(replay_size ? replay_size : 1));
  std::size_t got = 0;
  while (got < replay_size) {
    long n = raw_syscall(SYS_read, fd, data + got, replay_size - got);
    if (n == -EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  raw_syscall(SYS_close, fd);
  replay_size = got;
  replay_data = data;

  static char line[4096 + 64];
  const char* magic = header_line(line, sizeof line);
  if (!magic || std::strncmp(magic, log_magic, std::strlen(log_magic) - 1) != 0 ||
      std::strlen(magic) != std::strlen(log_magic) - 1)
    replay_stops("not a schedule log (its first line is not 'loomkit schedule log 1')", 0);
  const char* schedule = header_line(line, sizeof line);
  if (!schedule || std::strncmp(schedule, "schedule ", 9) != 0)
    replay_stops("not a schedule log (no schedule line)", 0);
  const char* program = header_line(line, sizeof line);
  Line ours;
  ours.add("program ").add(this_program.path).add(" ").number(this_program.argc);
  ours.text[ours.used] = 0;
  if (!program || std::strncmp(program, "program ", 8) != 0)
    replay_stops("not a schedule log (no program line)", 0);
  if (std::strcmp(program, ours.text) != 0) {
    Line why;
    why.add("the log records another program (").add(program + 8).add(" arguments), not this one (")
        .add(ours.text + 8).add(" arguments)");
    why.text[why.used] = 0;
    replay_stops(why.text, 0);
  }
  const char* time = header_line(line, sizeof line);
  if (!time || (std::strcmp(time, "time real") != 0 && std::strcmp(time, "time virtual") != 0))
    replay_stops("not a schedule log (no time line)", 0);
  if ((std::strcmp(time, "time virtual") == 0) != settings().virtual_time)
    replay_stops(settings().virtual_time
                     ? "the log was recorded with real time; this run has LOOMKIT_TIME=virtual"
                     : "the log was recorded with LOOMKIT_TIME=virtual; this run has real time",
                 0);
  const char* blank = header_line(line, sizeof line);
  if (!blank || *blank) replay_stops("not a schedule log (no end of its header)", 0);
}

// ---- the candidates: `self`, then the run queue from its highest level ----

template <typename F>
[[gnu::always_inline]] inline void for_each_candidate(Thread* self, F f) {
  if (self && !f(self)) return;
  for (int w = RunQueue::words - 1; w >= 0; --w)
    for (std::uint64_t bits = run_queue.occupied[w]; bits;) {
      unsigned b = 63 - static_cast<unsigned>(__builtin_clzll(bits));
      bits &= ~(std::uint64_t{1} << b);
      for (Thread* t = run_queue.level[static_cast<unsigned>(w) * 64 + b].head; t; t = t->next)
        if (!f(t)) return;
    }
}

Thread* choose_random(Thread* self) {
  std::uint64_t n = self ? 1 : 0;
  // The usual case: every ready thread at level 0, a handful of them.
  if (LOOMKIT_LIKELY(run_queue.occupied[1] == 0 && run_queue.occupied[0] <= 1))
    for (Thread* t = run_queue.level[0].head; t; t = t->next) ++n;
  else
    for_each_candidate(nullptr, [&](Thread*) { return ++n, true; });
  std::uint64_t k = below(n);
  Thread* chosen = nullptr;
  for_each_candidate(self, [&](Thread* t) {
    if (k--) return true;
    chosen = t;
    return false;
  });
  return chosen;
}

Thread* choose_pct(Thread* self, PointKind why) {
  std::uint64_t point = points + 1;
  while (next_change < changes && change_points[next_change] <= point) {
    if (change_points[next_change++] == point) current->schedule_rank = next_low_rank--;
  }
  if (why == PointKind::yield) current->schedule_rank = next_low_rank--;
  Thread* chosen = nullptr;
  for_each_candidate(self, [&](Thread* t) {
    if (!chosen || t->schedule_rank > chosen->schedule_rank) chosen = t;
    return true;
  });
  return chosen;
}

Thread* choose_replayed(Thread* self) {
  std::uint64_t v;
  if (!read_number(v)) replay_stops("the log ends here: it is truncated", points + 1);
  if (v == 0) replay_stops("the recorded run had ended here: this run goes on", points + 1);
  Thread* chosen = nullptr;
  for_each_candidate(self, [&](Thread* t) {
    if (t->schedule_serial + std::uint64_t{1} != v) return true;
    chosen = t;
    return false;
  });
  if (!chosen) {
    Line why;
    why.add("thread ").number(v - 1).add(" (by order of creation, the initial thread 0) should run, "
                                        "but it is not ready");
    why.text[why.used] = 0;
    replay_stops(why.text, points + 1);
  }
  return chosen;
}

}  // namespace

void start_schedule() {
  const Settings& s = settings();
  kind = s.schedule;
  if (kind == ScheduleKind::fifo) return;
  identify_program(this_program);
  generator_state = s.schedule_seed;
  if (kind == ScheduleKind::replay) read_replay(s.schedule_replay);
  if (kind == ScheduleKind::pct) {
    changes = s.schedule_depth - 1;
    for (unsigned i = 0; i < changes; ++i) {
      std::uint64_t p = 1 + below(s.schedule_points);
      unsigned j = i;
      for (; j > 0 && change_points[j - 1] > p; --j) change_points[j] = change_points[j - 1];
      change_points[j] = p;
    }
    current->schedule_rank = rank_for(current->schedule_serial);
  }
  if (s.schedule_log) open_log(s.schedule_log);
  schedule_chosen = true;
  watch_calls(watched_by_schedule, true);
  // Every yield takes the run queue's general path, where the schedule
  // decides (yield_current).
  run_queue.levels_in_use = true;
}

void number_thread(Thread* t) {
  t->schedule_serial = next_serial++;
  if (kind == ScheduleKind::pct) t->schedule_rank = rank_for(t->schedule_serial);
}

Thread* choose_thread(Thread* self, PointKind why) {
  Thread* chosen;
  if (kind == ScheduleKind::random)
    chosen = choose_random(self);
  else if (kind == ScheduleKind::pct)
    chosen = choose_pct(self, why);
  else
    chosen = choose_replayed(self);
  ++points;
  std::uint64_t v = chosen->schedule_serial + std::uint64_t{1};
  digest = (digest ^ v) * 0x100000001b3;  // FNV-1a, a decision for a byte
  if (log_fd >= 0) log_number(v);
  return chosen;
}

// From the fault handler too (`dying`): raw writes only, no lock, no
// allocation; the process dies after it.
// loomkit: signal context
void end_schedule(bool dying) {
  if (!schedule_chosen || ended) return;
  ended = true;
  schedule_chosen = false;
  watch_calls(watched_by_schedule, false);
  if (log_fd >= 0) {
    log_number(0);
    log_number(points);
    flush_log();
    raw_syscall(SYS_close, log_fd);
    log_fd = -1;
  }
  if (kind == ScheduleKind::replay && !dying) {
    std::uint64_t v;
    if (!read_number(v) || v != 0) replay_stops("this run ends here: the recorded run went on", points);
  }
  Line()
      .add("loomkit: schedule ")
      .add(settings().schedule_text)
      .add(" points ")
      .number(points)
      .add(" digest ")
      .hex(digest)
      .write_to_stderr();
}

void schedule_after_fork() {
  if (!schedule_chosen) return;
  ended = true;
  schedule_chosen = false;
  settings_without_schedule();
  watch_calls(watched_by_schedule, false);
  if (log_fd >= 0) {
    raw_syscall(SYS_close, log_fd);  // what is buffered is the parent's to write
    log_fd = -1;
    log_used = 0;
  }
}

}  // namespace loomkit
