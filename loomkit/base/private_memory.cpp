#include "base/private_memory.h"

#include <sys/mman.h>

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace loomkit {

namespace {

// Blocks of 64 bytes to 64 KiB, each size a power of two, cut from mappings
// of 256 KiB; a freed block waits on its size's list for the next request of
// that size. Larger requests get mappings of their own. Only loomkit code
// runs here, on the one kernel thread, and a tick never switches threads in
// loomkit code: nothing needs a lock.
constexpr unsigned min_shift = 6, max_shift = 16;
constexpr std::size_t slab_bytes = std::size_t{256} << 10;

struct FreeBlock {
  FreeBlock* next;
};
FreeBlock* free_lists[max_shift - min_shift + 1];
char* slab_next = nullptr;
char* slab_end = nullptr;

unsigned shift_for(std::size_t bytes) {
  unsigned s = static_cast<unsigned>(std::bit_width(bytes - 1));
  return s < min_shift ? min_shift : s;
}

void* map(std::size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
#if defined(__SANITIZE_ADDRESS__)
  // What the program keeps here (its thread-specific values) must not look
  // leaked to LeakSanitizer, which scans only the heap and what it is told.
  __lsan_register_root_region(p, bytes);
#endif
  return p;
}

}  // namespace

void* private_alloc(std::size_t bytes) {
  if (bytes == 0) bytes = 1;
  unsigned shift = shift_for(bytes);
  if (shift > max_shift) return map(bytes);
  std::size_t size = std::size_t{1} << shift;
  FreeBlock*& list = free_lists[shift - min_shift];
  if (FreeBlock* b = list) {
    list = b->next;
    std::memset(b, 0, size);
    return b;
  }
  if (static_cast<std::size_t>(slab_end - slab_next) < size) {
    // The rest of the old mapping (less than one block of this size) is
    // left unused.
    auto* fresh = static_cast<char*>(map(slab_bytes));
    if (!fresh) return nullptr;
    slab_next = fresh;
    slab_end = fresh + slab_bytes;
  }
  void* p = slab_next;  // fresh from the kernel: already zero
  slab_next += size;
  return p;
}

void private_free(void* p, std::size_t bytes) {
  if (!p) return;
  if (bytes == 0) bytes = 1;
  unsigned shift = shift_for(bytes);
  if (shift > max_shift) {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_unregister_root_region(p, bytes);
#endif
    munmap(p, bytes);
    return;
  }
  auto* b = static_cast<FreeBlock*>(p);
  b->next = free_lists[shift - min_shift];
  free_lists[shift - min_shift] = b;
}

void* private_resize(void* p, std::size_t old_bytes, std::size_t new_bytes) {
  void* grown = private_alloc(new_bytes);
  if (!grown) return nullptr;
  if (p) {
    std::memcpy(grown, p, old_bytes < new_bytes ? old_bytes : new_bytes);
    private_free(p, old_bytes);
  }
  return grown;
}

bool PointerStack::make_room() {
  if (count < capacity) return true;
  std::size_t grown = capacity ? 2 * capacity : 16;
  auto p = static_cast<void**>(private_resize(items, capacity * sizeof(void*), grown * sizeof(void*)));
  if (!p) return false;
  items = p;
  capacity = grown;
  return true;
}

}  // namespace loomkit
