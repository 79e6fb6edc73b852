#include "base/clock.h"

#include <dlfcn.h>

#include <cerrno>

#include "arch/syscall_dispatch.h"
#include "base/check.h"
#include "base/export.h"

namespace loomkit {

namespace {

using raw_gettime = int (*)(clockid_t, timespec*);
int resolve_and_read(clockid_t clock, timespec* ts);
raw_gettime host_gettime = resolve_and_read;
int (*libc_gettime)(clockid_t, timespec*);

// loomkit: signal context
int through_libc(clockid_t clock, timespec* ts) {
  int saved = errno;
  if (libc_gettime(clock, ts) == 0) return 0;
  int error = errno;
  errno = saved;
  return -error;
}

void resolve_host_gettime() {
  // Under Valgrind, for one, the process has no vDSO.
  if (void* vdso = dlopen("linux-vdso.so.1", RTLD_NOW | RTLD_NOLOAD)) {
    void* entry = dlvsym(vdso, "__vdso_clock_gettime", "LINUX_2.6");
    dlclose(vdso);
    if (entry) {
      host_gettime = reinterpret_cast<raw_gettime>(entry);
      return;
    }
  }
  libc_gettime = reinterpret_cast<int (*)(clockid_t, timespec*)>(dlsym(RTLD_NEXT, "clock_gettime"));
  if (!libc_gettime) fatal("cannot find the C library's clock_gettime");
  host_gettime = through_libc;
}

// The first read, whenever it comes: start-up resolves the entry early, so
// that this never runs inside a signal handler.
int resolve_and_read(clockid_t clock, timespec* ts) {
  resolve_host_gettime();
  return host_gettime(clock, ts);
}

__attribute__((constructor(101))) void resolve_at_load() {
  if (host_gettime == resolve_and_read) resolve_host_gettime();
}

}  // namespace

// loomkit: signal context
int host_clock_read(clockid_t clock, timespec* ts) {
  DispatchOpen open;  // the vDSO's fallback is a system call of its own
  return host_gettime(clock, ts);
}

bool virtual_time = false;

namespace {

// Nanoseconds the virtual clocks have moved on since start, and per clock
// id the offset of its virtual reading from that (its host reading at the
// first look, less what had elapsed then).
std::int64_t virtual_elapsed = 0;
constexpr int virtual_clocks = 12;
std::int64_t virtual_base[virtual_clocks];
bool virtual_based[virtual_clocks];

constexpr bool is_virtual_clock(clockid_t clock) {
  return clock == CLOCK_REALTIME || clock == CLOCK_MONOTONIC || clock == CLOCK_MONOTONIC_RAW ||
         clock == CLOCK_REALTIME_COARSE || clock == CLOCK_MONOTONIC_COARSE ||
         clock == CLOCK_BOOTTIME || clock == CLOCK_REALTIME_ALARM ||
         clock == CLOCK_BOOTTIME_ALARM || clock == CLOCK_TAI;
}

// loomkit: signal context
std::int64_t virtual_ns(clockid_t clock) {
  if (!virtual_based[clock]) {
    timespec ts;
    host_gettime(clock, &ts);
    virtual_base[clock] = std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec - virtual_elapsed;
    virtual_based[clock] = true;
  }
  return virtual_base[clock] + virtual_elapsed;
}

}  // namespace

void start_virtual_time() {
  virtual_ns(CLOCK_MONOTONIC);
  virtual_ns(CLOCK_REALTIME);
  virtual_time = true;
}

void advance_virtual_time(std::int64_t to) {
  std::int64_t by = to - virtual_ns(CLOCK_MONOTONIC);
  if (by > 0) virtual_elapsed += by;
}

// loomkit: signal context
int host_clock_gettime(clockid_t clock, timespec* ts) {
  if (LOOMKIT_UNLIKELY(virtual_time) && is_virtual_clock(clock)) {
    std::int64_t ns = virtual_ns(clock);
    ts->tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    ts->tv_nsec = static_cast<long>(ns % 1'000'000'000);
    return 0;
  }
  int r;
  {
    DispatchOpen open;
    r = host_gettime(clock, ts);
  }
  if (LOOMKIT_LIKELY(r == 0)) return 0;
  errno = -r;
  return -1;
}

// loomkit: signal context
std::int64_t monotonic_ns() {
  if (LOOMKIT_UNLIKELY(virtual_time)) return virtual_ns(CLOCK_MONOTONIC);
  timespec ts;
  host_clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace loomkit
