#include "registry.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

#include "settings.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace loomkit {

// Whole before any code runs: the first call into loomkit may come before
// its constructors have run.
constinit Thread initial_thread;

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

constexpr std::size_t chunk_bytes = chunk_slots * sizeof(Thread);

// Control blocks are never given back to the kernel, and a program that
// creates threads without joining them needs a fresh one per creation: the
// cost of its memory is the cost of the creation. The first chunk is faulted
// in by the kernel in one go, a page at a time. Later ones are carved out of
// 2 MiB regions the kernel is asked to back with one huge page each, which
// it allocates and clears about five times faster per byte than small pages;
// a program with few threads never pays a huge page for them. Where the
// kernel has no huge page to give, the region gets small pages as before.
constexpr std::size_t huge_page = std::size_t{2} << 20;
constexpr std::uint32_t chunks_per_region = huge_page / chunk_bytes;
static_assert(chunks_per_region >= 1, "a chunk of control blocks outgrew a huge page");

char* region = nullptr;            // the region later chunks come from
std::uint32_t region_chunks_used = 0;

char* map_huge_region() {
  // Twice the size, then trimmed, so that the region starts on a huge page.
  void* raw = mmap(nullptr, 2 * huge_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  auto start = reinterpret_cast<std::uintptr_t>(raw);
  auto aligned = (start + huge_page - 1) & ~(huge_page - 1);
  if (aligned > start) munmap(raw, aligned - start);
  if (std::uintptr_t end = start + 2 * huge_page; end > aligned + huge_page)
    munmap(reinterpret_cast<void*>(aligned + huge_page), end - (aligned + huge_page));
  auto* p = reinterpret_cast<char*>(aligned);
  madvise(p, huge_page, MADV_HUGEPAGE);  // advice: without it, small pages
  return p;
}

void* map_chunk(std::uint32_t c) {
  if (c == 0) {
    void* raw = mmap(nullptr, chunk_bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    return raw == MAP_FAILED ? nullptr : raw;
  }
  if (!region || region_chunks_used == chunks_per_region) {
    region = map_huge_region();
    region_chunks_used = 0;
    if (!region) return nullptr;
  }
  char* chunk = region + region_chunks_used++ * chunk_bytes;
  // Faulted in now in one go (the whole huge page with the region's first
  // chunk); a kernel without MADV_POPULATE_WRITE faults it in as the slots
  // are constructed.
  madvise(chunk, chunk_bytes, MADV_POPULATE_WRITE);
  return chunk;
}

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
      void* raw = map_chunk(c);
      if (!raw) return nullptr;
      sanitizer_root_region(raw, chunk_bytes);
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
  auto index = static_cast<std::uint32_t>(handle);
  auto generation = static_cast<std::uint32_t>(handle >> 32);
  Thread* t = thread_at(index);
  if (!t || t->generation != generation || t->state == ThreadState::free) return nullptr;
  return t;
}

}  // namespace loomkit
