// Thread-specific data. A key is a slot in a fixed table; each slot's
// generation changes when the key is deleted, so a value set under a deleted
// key is never seen under a new key that reuses the slot.

#include "posix/threads/thread_keys.h"

#include <limits.h>
#include <pthread.h>

#include <dlfcn.h>

#include <cerrno>
#include <cstring>

#include "base/export.h"
#include "base/private_memory.h"
#include "core/scheduler.h"
#include "core/tls_block.h"
#include "posix/libc/internal_calls.h"

using namespace loomkit;

namespace {

struct Key {
  bool in_use;
  bool sanitizer;  // created by AddressSanitizer's runtime (see below)
  std::uint32_t generation;
  void (*destructor)(void*);
};

constexpr unsigned max_keys = PTHREAD_KEYS_MAX;
Key keys[max_keys];

// AddressSanitizer gives every thread a record (each loomkit thread too: it
// wraps pthread_create) and tears it down from a key destructor when the
// thread ends. With a TLS block per thread that destructor is run as on the
// host: it frees the record, the thread's fake stack (which the final switch
// cannot free: by then the key's value is gone, and ASan finds no record),
// its allocator caches and the alternate stack ASan gave it (through loomkit's sigaltstack, so
// only that thread's own; the kernel's fault stack stays). Without it every
// thread created and joined left about 57 KiB resident behind. With one TLS
// block for all threads ASan's thread-local state is shared by all of them,
// and the teardown would take it from the threads still running: there the
// destructor is not run.
bool created_by_sanitizer(const void* caller) {
#if defined(__SANITIZE_ADDRESS__)
  Dl_info info;
  return dladdr(caller, &info) && info.dli_fname && std::strstr(info.dli_fname, "libasan");
#else
  (void)caller;
  return false;
#endif
}

LOOMKIT_CALLED_BY_ASAN Thread::KeyValue* slot_of(Thread* t, unsigned key, bool grow) {
  if (key < t->specific_size) return &t->specific[key];
  if (!grow) return nullptr;
  std::uint32_t size = t->specific_size ? t->specific_size : 8;
  while (size <= key) size *= 2;
  // Not the program's malloc: a malloc of its own calls here while it sets
  // itself up (private_memory.h).
  auto grown = static_cast<Thread::KeyValue*>(private_alloc(size * sizeof(Thread::KeyValue)));
  if (!grown) return nullptr;
  if (t->specific_size) std::memcpy(grown, t->specific, t->specific_size * sizeof(Thread::KeyValue));
  private_free(t->specific, t->specific_size * sizeof(Thread::KeyValue));
  t->specific = grown;
  t->specific_size = size;
  return &t->specific[key];
}

}  // namespace

namespace loomkit {

void run_key_destructors(Thread* t) {
  for (int round = 0; round < PTHREAD_DESTRUCTOR_ITERATIONS; ++round) {
    bool ran = false;
    for (std::uint32_t k = 0; k < t->specific_size; ++k) {
      Thread::KeyValue& kv = t->specific[k];
      if (!kv.value) continue;
      void* value = kv.value;
      bool live = keys[k].in_use && keys[k].generation == kv.generation;
      kv.value = nullptr;
      if (live && keys[k].destructor && (own_tls_blocks || !keys[k].sanitizer)) {
        keys[k].destructor(value);  // may set values again: another round
        ran = true;
      }
    }
    if (!ran) break;
  }
  forget_key_values(t);
}

void forget_key_values(Thread* t) {
  for (std::uint32_t k = 0; k < t->specific_size; ++k) t->specific[k].value = nullptr;
}

}  // namespace loomkit

extern "C" {

LOOMKIT_EXPORT int pthread_key_create(pthread_key_t* key, void (*destructor)(void*)) noexcept {
  for (unsigned k = 0; k < max_keys; ++k) {
    if (!keys[k].in_use) {
      keys[k].in_use = true;
      keys[k].destructor = destructor;
      keys[k].sanitizer = created_by_sanitizer(__builtin_return_address(0));
      *key = k;
      return 0;
    }
  }
  return EAGAIN;
}

LOOMKIT_EXPORT int pthread_key_delete(pthread_key_t key) noexcept {
  if (key >= max_keys || !keys[key].in_use) return EINVAL;
  keys[key].in_use = false;
  keys[key].destructor = nullptr;
  ++keys[key].generation;
  return 0;
}

LOOMKIT_EXPORT LOOMKIT_CALLED_BY_ASAN void* pthread_getspecific(pthread_key_t key) noexcept {
  if (key >= max_keys || !keys[key].in_use) return nullptr;
  Thread::KeyValue* kv = slot_of(current, key, false);
  return kv && kv->generation == keys[key].generation ? kv->value : nullptr;
}

LOOMKIT_EXPORT LOOMKIT_CALLED_BY_ASAN int pthread_setspecific(pthread_key_t key, const void* value) noexcept {
  if (key >= max_keys || !keys[key].in_use) return EINVAL;
  Thread::KeyValue* kv = slot_of(current, key, true);
  if (!kv) return ENOMEM;
  kv->value = const_cast<void*>(value);
  kv->generation = keys[key].generation;
  return 0;
}

}  // extern "C"

LOOMKIT_DEFINE_INTERNAL(pthread_key_create);
LOOMKIT_DEFINE_INTERNAL(pthread_key_delete);
LOOMKIT_DEFINE_INTERNAL(pthread_getspecific);
LOOMKIT_DEFINE_INTERNAL(pthread_setspecific);
