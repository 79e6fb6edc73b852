// Which loomkit thread a timer's or a descriptor's signal is for.
//
// Two small tables, written by the program's calls (timer_create,
// timer_delete, fcntl) and read by the signal wrapper: an entry's key is
// written last, after its thread, so that a reader never sees half of one.
// The thread is kept by its id, not its record: a signal for a thread that
// has ended finds no thread and is dropped, as the host drops it (the kernel
// sends nothing to a thread that has exited).

#include "services/signals/named_threads.h"

#include <fcntl.h>
#include <sys/syscall.h>

#include "arch/raw_syscall.h"
#include "core/thread_ids.h"

namespace loomkit {

bool threads_named = false;

namespace {

constexpr int unused = -1;
constexpr unsigned table_size = 256;

struct Entry {
  long key;  // the kernel timer id, or the descriptor; unused
  pid_t tid;
  bool signal_ours;  // descriptors: loomkit set F_SETSIG (the program left 0)
};
Entry timers[table_size];
Entry descriptors[table_size];
bool tables_ready = false;

void ready_tables() {
  if (tables_ready) return;
  for (unsigned i = 0; i < table_size; ++i) timers[i].key = descriptors[i].key = unused;
  tables_ready = true;
}

// loomkit: signal context
Entry* find(Entry* table, long key) {
  if (!tables_ready) return nullptr;
  for (unsigned i = 0; i < table_size; ++i)
    if (__atomic_load_n(&table[i].key, __ATOMIC_ACQUIRE) == key) return &table[i];
  return nullptr;
}

bool put(Entry* table, long key, pid_t tid, bool signal_ours) {
  ready_tables();
  Entry* e = find(table, key);
  if (!e) e = find(table, unused);
  if (!e) return false;
  __atomic_store_n(&e->key, unused, __ATOMIC_RELEASE);
  e->tid = tid;
  e->signal_ours = signal_ours;
  __atomic_store_n(&e->key, key, __ATOMIC_RELEASE);
  threads_named = true;
  return true;
}

void remove(Entry* table, long key) {
  if (Entry* e = find(table, key)) __atomic_store_n(&e->key, unused, __ATOMIC_RELEASE);
}

}  // namespace

bool name_timer_thread(long kernel_timer, pid_t tid) { return put(timers, kernel_timer, tid, false); }

void forget_timer_thread(long kernel_timer) { remove(timers, kernel_timer); }

void forget_timer_threads() {
  for (Entry& e : timers) e.key = unused;
}

bool name_descriptor_thread(int fd, pid_t tid) {
  Entry* was = find(descriptors, fd);
  long signo = raw_syscall(SYS_fcntl, fd, F_GETSIG);
  // Named again: ours still, unless the number now is another file's.
  bool ours = was && was->signal_ours && signo == SIGIO;
  if (signo == 0) ours = raw_syscall(SYS_fcntl, fd, F_SETSIG, SIGIO) == 0;
  return put(descriptors, fd, tid, ours);
}

void forget_descriptor_thread(int fd) {
  Entry* e = find(descriptors, fd);
  if (!e) return;
  if (e->signal_ours) raw_syscall(SYS_fcntl, fd, F_SETSIG, 0);
  remove(descriptors, fd);
}

void descriptor_signal_chosen(int fd) {
  if (Entry* e = find(descriptors, fd)) e->signal_ours = false;
}

int descriptor_signal(int fd, int kernel_says) {
  Entry* e = find(descriptors, fd);
  return e && e->signal_ours && kernel_says == SIGIO ? 0 : kernel_says;
}

pid_t descriptor_owner(int fd) {
  Entry* e = find(descriptors, fd);
  return e ? e->tid : 0;
}

// loomkit: signal context
Thread* named_thread(siginfo_t* info, bool* named) {
  *named = false;
  Entry* e = nullptr;
  if (info->si_code == SI_TIMER) {
    e = find(timers, info->si_timerid);
  } else if (info->si_code >= POLL_IN && info->si_code <= POLL_HUP) {
    e = find(descriptors, info->si_fd);
    // Still this thread's: the descriptor may since have been closed and
    // its number given to a file owned otherwise.
    f_owner_ex owner{};
    if (e && (raw_syscall(SYS_fcntl, info->si_fd, F_GETOWN_EX, &owner) != 0 ||
              owner.type != F_OWNER_TID || owner.pid != kernel_tid()))
      e = nullptr;
    if (e && e->signal_ours && info->si_signo == SIGIO) {
      // What the kernel sends for a signal left at 0: plain SIGIO.
      *info = siginfo_t{};
      info->si_signo = SIGIO;
      info->si_code = SI_KERNEL;
    }
  }
  if (!e) return nullptr;
  *named = true;
  return thread_of_tid(e->tid);
}

}  // namespace loomkit
