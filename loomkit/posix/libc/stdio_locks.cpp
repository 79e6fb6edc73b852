// flockfile, ftrylockfile and funlockfile: a recursive loomkit lock per
// stream. A thread that holds a stream across a switch keeps every other
// caller out (they park), and holds no lock of the C library's while it is
// switched off.
//
// The C library's stdio functions are loomkit's too (stdio_calls.cpp): each
// waits while another thread holds its stream, and takes this lock for its
// own length when it may switch. The C library's own lock of a stream does
// nothing here: it is turned on only once the C library's own thread creation
// has run, and would take every loomkit thread for one owner anyway
// (libc_descriptor.h).
//
// Locks live in a small open-addressing table, keyed by stream, holding
// only the streams held now; their waiters park on one queue shared by all
// streams.

#include "posix/libc/stdio_locks.h"

#include <cerrno>
#include <cstdint>

#include "base/export.h"
#include "base/private_memory.h"
#include "core/registry.h"
#include "core/scheduler.h"

namespace loomkit {

std::size_t held_streams = 0;

namespace {

struct Held {
  FILE* stream;     // null: a free slot
  ThreadId owner;  // by id: an ended owner's control block may be reheld_streams
  unsigned count;
};

constexpr std::size_t first_capacity = 64;
Held first_table[first_capacity];
Held* table = first_table;
std::size_t capacity = first_capacity;  // a power of two

ThreadQueue waiters;  // threads in flockfile, wait_object the stream

std::size_t slot_of(const FILE* stream) {
  auto h = reinterpret_cast<std::uintptr_t>(stream);
  h ^= h >> 17;
  h *= 0x9e3779b97f4a7c15u;
  return static_cast<std::size_t>(h >> 20) & (capacity - 1);
}

Held* find(const FILE* stream) {
  for (std::size_t i = slot_of(stream);; i = (i + 1) & (capacity - 1)) {
    if (table[i].stream == stream) return &table[i];
    if (!table[i].stream) return nullptr;
  }
}

void grow() {
  Held* old = table;
  std::size_t old_capacity = capacity;
  auto bigger = static_cast<Held*>(private_alloc(old_capacity * 2 * sizeof(Held)));
  if (!bigger) fatal("out of memory for the locks of streams (flockfile)");
  table = bigger;
  capacity = old_capacity * 2;
  for (std::size_t i = 0; i < old_capacity; ++i)
    if (old[i].stream) {
      std::size_t j = slot_of(old[i].stream);
      while (table[j].stream) j = (j + 1) & (capacity - 1);
      table[j] = old[i];
    }
  if (old != first_table) private_free(old, old_capacity * sizeof(Held));
}

Held* insert(FILE* stream) {
  if (2 * (held_streams + 1) > capacity) grow();
  std::size_t i = slot_of(stream);
  while (table[i].stream) i = (i + 1) & (capacity - 1);
  table[i] = {stream, 0, 0};
  ++held_streams;
  return &table[i];
}

// Linear probing's deletion: later entries of the same run move up.
void erase(Held* h) {
  std::size_t hole = static_cast<std::size_t>(h - table);
  table[hole].stream = nullptr;
  --held_streams;
  for (std::size_t i = (hole + 1) & (capacity - 1); table[i].stream; i = (i + 1) & (capacity - 1)) {
    std::size_t home = slot_of(table[i].stream);
    // Move it into the hole unless its home lies cyclically in (hole, i].
    bool stays = hole <= i ? (home > hole && home <= i) : (home > hole || home <= i);
    if (stays) continue;
    table[hole] = table[i];
    table[i].stream = nullptr;
    hole = i;
  }
}

Thread* first_waiter_for(const FILE* stream) {
  for (Thread* t = waiters.head; t; t = t->next)
    if (t->wait_object == stream) return t;
  return nullptr;
}

}  // namespace

void release_stream_locks_after_fork() {
  for (std::size_t i = 0; i < capacity; ++i) table[i].stream = nullptr;
  held_streams = 0;
}

const Thread* stream_holder(const void* stream) {
  const Held* h = find(static_cast<const FILE*>(stream));
  return h ? find_thread(h->owner) : nullptr;
}

void lock_stream(FILE* stream) {
  const ThreadId self = id_of(current);
  for (;;) {
    Held* h = find(stream);
    if (!h) {
      h = insert(stream);
      h->owner = self;
      h->count = 1;
      return;
    }
    if (h->owner == self) {
      ++h->count;
      return;
    }
    park(&waiters, WaitKind::stream, stream);
    // unlock_stream hands the lock straight to its first waiter.
    h = find(stream);
    if (h && h->owner == self) return;
  }
}

bool try_lock_stream(FILE* stream) {
  const ThreadId self = id_of(current);
  Held* h = find(stream);
  if (!h) {
    h = insert(stream);
    h->owner = self;
    h->count = 1;
    return true;
  }
  if (h->owner != self) return false;
  ++h->count;
  return true;
}

// Hands the stream to its first waiter, or frees it.
void pass_on(Held* h, const FILE* stream) {
  if (Thread* next = first_waiter_for(stream)) {
    waiters.remove(next);
    h->owner = id_of(next);
    h->count = 1;
    unpark(next);
  } else {
    erase(h);
  }
}

void unlock_stream(FILE* stream) {
  Held* h = find(stream);
  if (!h || h->owner != id_of(current) || --h->count) return;
  pass_on(h, stream);
}

void drop_stream(FILE* stream) {
  Held* h = find(stream);
  if (!h || h->owner != id_of(current)) return;
  pass_on(h, stream);
}

}  // namespace loomkit

using namespace loomkit;

extern "C" {

LOOMKIT_EXPORT void flockfile(FILE* stream) noexcept {
  ensure_started();
  lock_stream(stream);
}

LOOMKIT_EXPORT int ftrylockfile(FILE* stream) noexcept {
  ensure_started();
  return try_lock_stream(stream) ? 0 : EBUSY;
}

LOOMKIT_EXPORT void funlockfile(FILE* stream) noexcept { unlock_stream(stream); }

}  // extern "C"
