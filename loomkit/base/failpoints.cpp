/*
 * Turns a failpoint text into a table and decides, for each counted call, whether its result is
 * faked. parse_failpoints fills the table and sets the watch bit; while that bit is set, the
 * inline failpoint() passes calls to failpoint_hit, which numbers them and searches the table.
 * Table and counts are shared globals, and a new parse starts both afresh.
 */
#include "base/failpoints.h"
#include "base/watched_calls.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/parse_number.h"

namespace loomkit {

namespace {

// Indexed by the numeric value of Call, so the order must follow the enum: the assertion below
// compares only the lengths.
constexpr const char* call_names[] = {
    "pthread_create",        "pthread_join",         "pthread_detach",
    "pthread_mutex_init",    "pthread_mutex_lock",   "pthread_mutex_trylock",
    "pthread_mutex_unlock",  "pthread_mutex_destroy", "pthread_cond_wait",
    "pthread_cond_timedwait", "pthread_cond_signal",  "gettimeofday",
    "io_uring_register_ring_fd",
};
static_assert(sizeof call_names / sizeof *call_names == static_cast<std::size_t>(Call::count_));

struct ErrnoName {
  const char* name;
  int value;
};
constexpr ErrnoName errno_names[] = {
    {"EAGAIN", EAGAIN}, {"EBUSY", EBUSY},     {"EDEADLK", EDEADLK}, {"EFAULT", EFAULT},
    {"EINTR", EINTR},   {"EINVAL", EINVAL},   {"EIO", EIO},         {"ENOMEM", ENOMEM},
    {"ENOSYS", ENOSYS}, {"ENOTSUP", ENOTSUP}, {"EPERM", EPERM},     {"ESRCH", ESRCH},
    {"ETIMEDOUT", ETIMEDOUT},
};

struct Failpoint {
  Call call;
  bool and_later;
  std::uint64_t nth;
  int result;
};

constexpr std::size_t max_failpoints = 64;
Failpoint table[max_failpoints];
std::size_t table_size = 0;
std::uint64_t counts[static_cast<std::size_t>(Call::count_)];

bool parse_result(const char* text, std::size_t len, int& out) {
  char buf[32];
  if (len == 0 || len >= sizeof buf) return false;
  std::memcpy(buf, text, len);
  buf[len] = 0;
  for (const ErrnoName& e : errno_names)
    if (std::strcmp(e.name, buf) == 0) return out = e.value, true;
  std::uint64_t v;
  // Results stay within 0 to 4095, so none can be mistaken for no_failure, which is -1.
  if (!parse_uint(buf, 4095, v)) return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace

// Counts before it looks, so the first call is number 1. The first match in table order wins: with
// pthread_join@2=ESRCH,pthread_join@1+=EINVAL, call 2 gets ESRCH and the others EINVAL.
int failpoint_hit(Call call) {
  std::uint64_t n = ++counts[static_cast<std::size_t>(call)];
  for (std::size_t i = 0; i < table_size; ++i) {
    const Failpoint& f = table[i];
    if (f.call == call && (n == f.nth || (f.and_later && n > f.nth))) return f.result;
  }
  return no_failure;
}

void clear_failpoints() {
  watch_calls(watched_by_failpoints, false);
  table_size = 0;
  for (auto& c : counts) c = 0;
}

bool parse_failpoints(const char* text, char* error, std::size_t error_size) {
  clear_failpoints();
  // Entries gather here and reach the table only once the whole text has parsed, so an error in a
  // late entry leaves nothing armed.
  Failpoint parsed[max_failpoints];
  std::size_t n = 0;
  const char* p = text;
  while (*p) {
    const char* end = std::strchr(p, ',');
    if (!end) end = p + std::strlen(p);
    const char* at = static_cast<const char*>(std::memchr(p, '@', static_cast<std::size_t>(end - p)));
    const char* eq = at ? static_cast<const char*>(std::memchr(at, '=', static_cast<std::size_t>(end - at))) : nullptr;
    auto entry_len = static_cast<int>(end - p);
    if (!at || !eq) {
      std::snprintf(error, error_size, "entry '%.*s' is not CALL@N=RESULT", entry_len, p);
      return false;
    }
    Failpoint f{};
    bool known = false;
    for (std::size_t c = 0; c < static_cast<std::size_t>(Call::count_); ++c) {
      // The lengths must agree too: strncmp alone would accept a prefix such as pthread_cond.
      if (std::strlen(call_names[c]) == static_cast<std::size_t>(at - p) &&
          std::strncmp(call_names[c], p, static_cast<std::size_t>(at - p)) == 0) {
        f.call = static_cast<Call>(c);
        known = true;
      }
    }
    if (!known) {
      std::snprintf(error, error_size, "'%.*s' is not a call with a failpoint",
                    static_cast<int>(at - p), p);
      return false;
    }
    char count[24];
    auto count_len = static_cast<std::size_t>(eq - at - 1);
    // at[count_len] is the last character before '='. For "@2+=" count_len is 2 and at[2] is '+',
    // which leaves the one digit; a lone "+" leaves nothing and is refused below.
    if (count_len > 0 && at[count_len] == '+') f.and_later = true, --count_len;
    if (count_len == 0 || count_len >= sizeof count) {
      std::snprintf(error, error_size, "entry '%.*s' lacks a call number N >= 1", entry_len, p);
      return false;
    }
    std::memcpy(count, at + 1, count_len);
    count[count_len] = 0;
    if (!parse_uint(count, UINT64_MAX, f.nth) || f.nth == 0) {
      std::snprintf(error, error_size, "entry '%.*s' lacks a call number N >= 1", entry_len, p);
      return false;
    }
    if (!parse_result(eq + 1, static_cast<std::size_t>(end - eq - 1), f.result)) {
      std::snprintf(error, error_size, "entry '%.*s': result is not an errno name or number",
                    entry_len, p);
      return false;
    }
    if (n == max_failpoints) {
      std::snprintf(error, error_size, "more than %zu entries", max_failpoints);
      return false;
    }
    parsed[n++] = f;
    p = *end ? end + 1 : end;
    // Without this test the loop would simply end here and accept the comma.
    if (*end && !*p) {
      std::snprintf(error, error_size, "trailing comma");
      return false;
    }
  }
  for (std::size_t i = 0; i < n; ++i) table[i] = parsed[i];
  table_size = n;
  // Comes last, when the table is complete. An empty text has no entries and leaves the bit off.
  watch_calls(watched_by_failpoints, n > 0);
  return true;
}

}  // namespace loomkit
