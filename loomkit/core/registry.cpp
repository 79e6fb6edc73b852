#include "core/registry.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

#include "base/settings.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace loomkit {

// Whole before any code runs: the first call into loomkit may come before
// its constructors have run. It is running from the start, so that a call
// naming it (pthread_self()'s handle) finds it before the runtime starts.
constinit Thread initial_thread{ThreadState::running};

namespace {

// LeakSanitizer scans the heap, not memory mapped by hand: what only a
// control block points to (its keys' values, for one) would look leaked.
void sanitizer_root_region(const void* p, std::size_t size) {
#if defined(__SANITIZE_ADDRESS__)
  __lsan_register_root_region(p, size);
#else
  (void)p, (void)size;
#endif
}

constexpr std::uint32_t chunk_shift = 10;
constexpr std::uint32_t chunk_slots = 1u << chunk_shift;
constexpr std::uint32_t max_chunks = 1u << 12;  // about four million threads

// chunks[c] holds slots c*chunk_slots .. (c+1)*chunk_slots-1; slot 0 is the
// initial thread, which lives outside any chunk.
Thread* chunks[max_chunks];
std::uint32_t slots = 1;  // slots handed out so far
Thread* free_list = nullptr;
unsigned in_use = 1;

Thread* slot(std::uint32_t index) {
  if (index == 0) return &initial_thread;
  Thread* chunk = chunks[index >> chunk_shift];
  return chunk ? &chunk[index & (chunk_slots - 1)] : nullptr;
}

}  // namespace

Thread* thread_at(std::uint32_t index) { return index < slots ? slot(index) : nullptr; }
std::uint32_t slot_count() { return slots; }

Thread* allocate_thread() {
  if (in_use >= settings().max_threads) return nullptr;
  Thread* t = free_list;
  if (t) {
    free_list = t->next;
    t->next = nullptr;
  } else {
    std::uint32_t index = slots;
    std::uint32_t c = index >> chunk_shift;
    if (c >= max_chunks) return nullptr;
    if (!chunks[c]) {
      // Faulted in by the kernel in one go rather than a page at a time as
      // the slots are first written.
      void* raw = mmap(nullptr, chunk_slots * sizeof(Thread), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
      if (raw == MAP_FAILED) return nullptr;
      sanitizer_root_region(raw, chunk_slots * sizeof(Thread));
      Thread* chunk = static_cast<Thread*>(raw);
      for (std::uint32_t i = 0; i < chunk_slots; ++i) {
        new (&chunk[i]) Thread;
        chunk[i].index = (c << chunk_shift) | i;
      }
      chunks[c] = chunk;
    }
    t = slot(index);
    ++slots;
  }
  ++in_use;
  t->state = ThreadState::ready;
  return t;
}

void free_thread(Thread* t) {
  LOOMKIT_ASSERT(t->state == ThreadState::ended);
  LOOMKIT_ASSERT(t->stack.empty() && t->queue == nullptr);
  t->state = ThreadState::free;
  if (++t->generation == 0) t->generation = 1;  // 0 would make handle 0 valid
  --in_use;
  if (t == &initial_thread) return;  // its slot is never reused
  t->next = free_list;
  free_list = t;
}

Thread* find_thread(pthread_t handle) {
  auto index = static_cast<std::uint32_t>(handle) - 1u;  // 0 - 1 is past every slot
  auto generation = static_cast<std::uint32_t>(handle >> 32);
  Thread* t = thread_at(index);
  if (!t || t->generation != generation || t->state == ThreadState::free) return nullptr;
  return t;
}

}  // namespace loomkit
