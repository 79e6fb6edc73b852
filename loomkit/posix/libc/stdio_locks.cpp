// flockfile, ftrylockfile and funlockfile: a recursive loomkit lock per
// stream. A thread that holds a stream across a switch keeps every other
// flockfile caller out (they park), and holds no lock of the C library's
// while it is switched off.
//
// The C library's own stdio functions (printf, fputs, ...) take the C
// library's lock of the stream for the length of each call, not this one:
// a plain printf from another thread while a stream is held goes through
// at once, and its output may land between the holder's calls, as it did
// before. It never waits: the C library's lock is never held across a
// switch by flockfile, and the C library takes the other loomkit threads for
// the same owner as its holder (libc_descriptor.h), so it cannot make one
// loomkit thread wait in the kernel for another.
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

namespace {

struct Held {
  FILE* stream;     // null: a free slot
  ThreadId owner;  // by id: an ended owner's control block may be reused
  unsigned count;
};

constexpr std::size_t first_capacity = 64;
Held first_table[first_capacity];
Held* table = first_table;
std::size_t capacity = first_capacity;  // a power of two
std::size_t used = 0;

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
  if (2 * (used + 1) > capacity) grow();
  std::size_t i = slot_of(stream);
  while (table[i].stream) i = (i + 1) & (capacity - 1);
  table[i] = {stream, 0, 0};
  ++used;
  return &table[i];
}

// Linear probing's deletion: later entries of the same run move up.
void erase(Held* h) {
  std::size_t hole = static_cast<std::size_t>(h - table);
  table[hole].stream = nullptr;
  --used;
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
  used = 0;
}

const Thread* stream_holder(const void* stream) {
  const Held* h = find(static_cast<const FILE*>(stream));
  return h ? find_thread(h->owner) : nullptr;
}

}  // namespace loomkit

using namespace loomkit;

extern "C" {

LOOMKIT_EXPORT void flockfile(FILE* stream) noexcept {
  ensure_started();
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
    // funlockfile hands the lock straight to its first waiter.
    h = find(stream);
    if (h && h->owner == self) return;
  }
}

LOOMKIT_EXPORT int ftrylockfile(FILE* stream) noexcept {
  ensure_started();
  const ThreadId self = id_of(current);
  Held* h = find(stream);
  if (!h) {
    h = insert(stream);
    h->owner = self;
    h->count = 1;
    return 0;
  }
  if (h->owner != self) return EBUSY;
  ++h->count;
  return 0;
}

LOOMKIT_EXPORT void funlockfile(FILE* stream) noexcept {
  Held* h = find(stream);
  if (!h || h->owner != id_of(current) || --h->count) return;
  if (Thread* next = first_waiter_for(stream)) {
    waiters.remove(next);
    h->owner = id_of(next);
    h->count = 1;
    unpark(next);
  } else {
    erase(h);
  }
}

}  // extern "C"
