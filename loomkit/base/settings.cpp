/*
 * Fills one global Settings from the LOOMKIT_* environment variables, which the rest of the
 * runtime reads through settings(). load_settings takes the variables one after another; an absent
 * or empty one keeps the default from the struct, and a malformed one ends the process. The
 * schedule settings are read after the time slice because a chosen schedule saves that value and
 * then sets it to 0.
 */
#include "base/settings.h"

#include <sys/auxv.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/failpoints.h"
#include "base/parse_number.h"

namespace loomkit {

namespace {
Settings current_settings;

// _exit runs no exit handlers or destructors. Since this never returns, the code after each call
// may rely on a parsed value.
[[noreturn]] void refuse(const char* name, const char* value, const char* expected) {
  std::fprintf(stderr, "loomkit: bad setting %s='%s': expected %s\n", name, value, expected);
  _exit(bad_setting_status);
}
// A privileged program (set-user-ID, set-group-ID, file capabilities: the
// kernel says AT_SECURE) must not obey the environment of whoever starts it,
// as the C library ignores LD_PRELOAD and its tunables there. Every setting
// could weaken it: a failpoint fakes a lock, a thread limit or stack size
// breaks it, a quantum of 0 starves its threads, a malformed value stops it.
// So none is read, and one line says so if any was given.
bool privileged_program() {
  if (!getauxval(AT_SECURE)) return false;
  // The scan only decides whether to print the line: a privileged program gets the defaults either
  // way. environ itself may be null, hence the test of e.
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, "LOOMKIT_", 8) == 0) {
      std::fputs("loomkit: the LOOMKIT_* settings are ignored in a privileged program (set-user-ID, "
                 "set-group-ID or with file capabilities): the defaults hold\n",
                 stderr);
      break;
    }
  return true;
}

// An empty value is the same as no value, for every setting.
const char* given(const char* name) {
  const char* s = std::getenv(name);
  return s && s[0] ? s : nullptr;
}

// LOOMKIT_SCHEDULE and its companions. A chosen schedule turns time slicing
// off: a tick cannot come at the same point twice.
void load_schedule_settings() {
  constexpr const char* expected =
      "fifo, random:SEED, pct:SEED[:DEPTH] (DEPTH 1 to 1024) or replay:FILE (SEED a decimal "
      "unsigned 64-bit number)";
  std::uint64_t v;
  if (const char* s = given("LOOMKIT_SCHEDULE")) {
    Settings& c = current_settings;
    // Holds the seed of a pct schedule, which may end at a colon, while parse_uint reads up to a
    // null byte. The 20 digits of the largest 64-bit number fit.
    char number[24];
    if (std::strcmp(s, "fifo") == 0) {
      // the default
    } else if (std::strncmp(s, "random:", 7) == 0) {
      if (!parse_uint(s + 7, UINT64_MAX, v)) refuse("LOOMKIT_SCHEDULE", s, expected);
      c.schedule = ScheduleKind::random;
      c.schedule_seed = v;
    } else if (std::strncmp(s, "pct:", 4) == 0) {
      const char* seed = s + 4;
      // For "pct:42:5" depth points at ":5", so the seed is 42 and the depth 5. Without a second
      // colon depth is null and schedule_depth keeps its default of 3.
      const char* depth = std::strchr(seed, ':');
      std::size_t seed_length = depth ? static_cast<std::size_t>(depth - seed) : std::strlen(seed);
      if (seed_length >= sizeof number) refuse("LOOMKIT_SCHEDULE", s, expected);
      std::memcpy(number, seed, seed_length);
      number[seed_length] = 0;
      if (!parse_uint(number, UINT64_MAX, v)) refuse("LOOMKIT_SCHEDULE", s, expected);
      c.schedule_seed = v;
      if (depth) {
        if (!parse_uint(depth + 1, 1024, v) || v == 0) refuse("LOOMKIT_SCHEDULE", s, expected);
        c.schedule_depth = static_cast<unsigned>(v);
      }
      // Like the other kinds, set without a copy of the text: schedule_text, schedule_replay and
      // schedule_log point into the environment's own strings, which must therefore stay in place.
      c.schedule = ScheduleKind::pct;
    } else if (std::strncmp(s, "replay:", 7) == 0 && s[7]) {
      c.schedule = ScheduleKind::replay;
      c.schedule_replay = s + 7;
    } else {
      refuse("LOOMKIT_SCHEDULE", s, expected);
    }
    if (c.schedule != ScheduleKind::fifo) {
      c.schedule_text = s;
      // Saved before it is cleared, so that settings_without_schedule can bring it back: with
      // LOOMKIT_QUANTUM_US=5000, fifo_quantum_us becomes 5000 and quantum_us 0.
      c.fifo_quantum_us = c.quantum_us;
      c.quantum_us = 0;
    }
  }
  if (const char* s = given("LOOMKIT_SCHEDULE_POINTS")) {
    if (!parse_uint(s, UINT64_MAX, v) || v == 0)
      refuse("LOOMKIT_SCHEDULE_POINTS", s, "a whole number of scheduling points, at least 1");
    current_settings.schedule_points = v;
  }
  current_settings.schedule_log = given("LOOMKIT_SCHEDULE_LOG");
  if (const char* s = given("LOOMKIT_TIME")) {
    if (std::strcmp(s, "virtual") == 0)
      current_settings.virtual_time = true;
    else if (std::strcmp(s, "real") != 0)
      refuse("LOOMKIT_TIME", s, "real or virtual");
  }
}

}  // namespace

// loomkit: signal context
const Settings& settings() { return current_settings; }

// Relies on the quantum that load_schedule_settings saves when the schedule is not fifo. The seed,
// texts and log path stay as they were, so readers must go by `schedule`.
void settings_without_schedule() {
  current_settings.schedule = ScheduleKind::fifo;
  current_settings.quantum_us = current_settings.fifo_quantum_us;
}

void load_settings() {
  if (privileged_program()) return;
  std::uint64_t v;
  if (const char* s = given("LOOMKIT_QUANTUM_US")) {
    if (!parse_uint(s, 10'000'000, v))
      refuse("LOOMKIT_QUANTUM_US", s, "microseconds from 0 (no preemption) to 10000000");
    current_settings.quantum_us = static_cast<std::uint32_t>(v);
    current_settings.quantum_given = true;
  }
  if (const char* s = given("LOOMKIT_MAX_THREADS")) {
    // The limit is 2^22, which the message spells out as 4194304: change both together.
    if (!parse_uint(s, 1u << 22, v) || v == 0)
      refuse("LOOMKIT_MAX_THREADS", s, "a whole number from 1 to 4194304");
    current_settings.max_threads = static_cast<unsigned>(v);
  }
  if (const char* s = given("LOOMKIT_STACK_SIZE")) {
    std::size_t size;
    if (!parse_size(s, size) || size < 16384)
      refuse("LOOMKIT_STACK_SIZE", s, "bytes (k or m suffix allowed), at least 16k");
    current_settings.stack_size = size;
  }
  if (const char* s = given("LOOMKIT_STATS")) {
    // Compares the whole text, so "01" or "10" is refused.
    if (s[0] == '1' && s[1] == 0)
      current_settings.stats = true;
    else if (!(s[0] == '0' && s[1] == 0))
      refuse("LOOMKIT_STATS", s, "0 or 1");
  }
  if (const char* s = given("LOOMKIT_IO")) {
    if (std::strcmp(s, "uring") == 0)
      current_settings.io = IoChoice::uring;
    else if (std::strcmp(s, "poll") == 0)
      current_settings.io = IoChoice::poll;
    else if (std::strcmp(s, "auto") == 0)
      current_settings.io = IoChoice::automatic;
    else
      refuse("LOOMKIT_IO", s, "uring, poll or auto");
  }
  // There is no word for the automatic choice here: leaving the variable unset is what keeps it.
  if (const char* s = given("LOOMKIT_TLS")) {
    if (std::strcmp(s, "own") == 0)
      current_settings.tls = TlsSetting::own;
    else if (std::strcmp(s, "shared") == 0)
      current_settings.tls = TlsSetting::shared;
    else
      refuse("LOOMKIT_TLS", s, "own or shared");
  }
  // Must follow LOOMKIT_QUANTUM_US: read earlier, a chosen schedule's quantum of 0 would be
  // overwritten and time slicing would come back on.
  load_schedule_settings();
  if (const char* s = given("LOOMKIT_RAW_CALLS")) {
    if (std::strcmp(s, "on") == 0)
      current_settings.raw_calls = RawCallsSetting::on;
    else if (std::strcmp(s, "off") == 0)
      current_settings.raw_calls = RawCallsSetting::off;
    else if (std::strcmp(s, "auto") == 0)
      current_settings.raw_calls = RawCallsSetting::automatic;
    else
      refuse("LOOMKIT_RAW_CALLS", s, "on, off or auto");
  }
  if (const char* s = given("LOOMKIT_FAILPOINTS")) {
    char error[160];
    // A good text is armed at once, not stored in Settings. The parser's own reason is printed in
    // place of refuse()'s "expected" wording, with the same exit status.
    if (!parse_failpoints(s, error, sizeof error)) {
      std::fprintf(stderr, "loomkit: bad setting LOOMKIT_FAILPOINTS='%s': %s\n", s, error);
      _exit(bad_setting_status);
    }
  }
}

}  // namespace loomkit
