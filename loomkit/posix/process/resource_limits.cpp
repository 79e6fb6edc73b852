// setrlimit and prlimit, so that a limit the program sets on itself can
// never make a thread's first run fail.
//
// While nothing can refuse a stack's mapping, a thread gets its stack when
// it first runs, and creation only counts it (stack_pool.h); while an
// address-space or data limit could refuse it, creation takes the stack at
// once, where a refusal is still EAGAIN. A program that sets such a limit
// at run time has the threads it created and that have yet to run take
// their stacks first, under the old limits. A limit another process sets on
// this one (prlimit with our process id) is out of sight; the kernel's
// verdict then comes at the first run. A vfork child's limits are its own,
// and its parent's stacks are not its to take: the C library's call, as it is.

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>

#include "base/export.h"
#include "base/next_definition.h"
#include "core/registry.h"
#include "core/scheduler.h"
#include "core/stack_pool.h"
#include "core/tls_block.h"

using namespace loomkit;

namespace {

bool limits_stacks(int resource) { return resource == RLIMIT_AS || resource == RLIMIT_DATA; }

// Gives every thread still waiting for its first run the stack promised to
// it (and its thread-local storage block), before a limit that could refuse
// them applies.
template <typename Limit>
void before_limit(const Limit* limit) {
  if (!limit || limit->rlim_cur == RLIM_INFINITY || mappings_may_be_refused()) return;
  for (std::uint32_t i = 1; i < slot_count(); ++i) {
    Thread* t = thread_at(i);
    if (t->state != ThreadState::ready || t->context) continue;
    if (t->stack.empty()) t->stack = take_promised_stack(t->stack_size, t->guard_size);
    give_tls_block_before_limit(t);
  }
}

bool is_this_process(pid_t pid) { return pid == 0 || pid == getpid(); }

}  // namespace

// The other limits go straight to the C library: AddressSanitizer sets
// some while it starts, before anything else can run.
extern "C" {

LOOMKIT_EXPORT LOOMKIT_CALLED_BY_ASAN int setrlimit(__rlimit_resource_t resource, const struct rlimit* limit) noexcept {
  using fn = int (*)(__rlimit_resource_t, const struct rlimit*);
  static const fn real = next_definition<fn>("setrlimit");
  if (!limits_stacks(resource) || vfork_child) return real(resource, limit);
  before_limit(limit);
  int r = real(resource, limit);
  refresh_mapping_limits();
  return r;
}

LOOMKIT_EXPORT LOOMKIT_CALLED_BY_ASAN int setrlimit64(__rlimit_resource_t resource, const struct rlimit64* limit) noexcept {
  using fn = int (*)(__rlimit_resource_t, const struct rlimit64*);
  static const fn real = next_definition<fn>("setrlimit64");
  if (!limits_stacks(resource) || vfork_child) return real(resource, limit);
  before_limit(limit);
  int r = real(resource, limit);
  refresh_mapping_limits();
  return r;
}

LOOMKIT_EXPORT LOOMKIT_CALLED_BY_ASAN int prlimit(pid_t pid, enum __rlimit_resource resource, const struct rlimit* limit,
                           struct rlimit* old) noexcept {
  using fn = int (*)(pid_t, enum __rlimit_resource, const struct rlimit*, struct rlimit*);
  static const fn real = next_definition<fn>("prlimit");
  if (!limits_stacks(resource) || !is_this_process(pid) || vfork_child) return real(pid, resource, limit, old);
  before_limit(limit);
  int r = real(pid, resource, limit, old);
  refresh_mapping_limits();
  return r;
}

LOOMKIT_EXPORT LOOMKIT_CALLED_BY_ASAN int prlimit64(pid_t pid, enum __rlimit_resource resource, const struct rlimit64* limit,
                             struct rlimit64* old) noexcept {
  using fn = int (*)(pid_t, enum __rlimit_resource, const struct rlimit64*, struct rlimit64*);
  static const fn real = next_definition<fn>("prlimit64");
  if (!limits_stacks(resource) || !is_this_process(pid) || vfork_child) return real(pid, resource, limit, old);
  before_limit(limit);
  int r = real(pid, resource, limit, old);
  refresh_mapping_limits();
  return r;
}

}  // extern "C"
