/*
 * Translates between threads and numeric thread ids. One thread answers with the kernel's id,
 * cached on first use; the others get an id computed from slot and generation, so no table is
 * kept. Lookups reverse that arithmetic, then compare generation bits with the slot's present
 * thread.
 */
#include "core/thread_ids.h"

#include <sys/syscall.h>

#include "arch/raw_syscall.h"
#include "core/registry.h"

namespace loomkit {

namespace {

constexpr std::uint32_t generation_mask = (1u << id_generation_bits) - 1;
constexpr std::uint32_t slot_mask = (1u << id_slot_bits) - 1;

pid_t kernel_id = 0;  // 0: not read yet
// Who holds it: a ThreadId, so that a later thread on the holder's control
// block is not taken for it.
ThreadId kernel_id_holder = 0;  // 0: the initial thread

bool holds_kernel_id(const Thread* t) {
  return kernel_id_holder ? id_of(t) == kernel_id_holder : t == &initial_thread;
}

}  // namespace

// Slot 3 in generation 1 gives 2^27 + 2^22 + 3 = 138412035.
std::uint32_t loomkit_id_of(const Thread* t) {
  return loomkit_id_mark | (t->generation & generation_mask) << id_slot_bits | t->index;
}

Thread* thread_of_loomkit_id(std::uint32_t id) {
  if ((id & ~(2 * loomkit_id_mark - 1)) || !(id & loomkit_id_mark)) return nullptr;
  Thread* t = thread_at(id & slot_mask);
  if (!t || t->state == ThreadState::free) return nullptr;
  if ((t->generation & generation_mask) != ((id >> id_slot_bits) & generation_mask)) return nullptr;
  return t;
}

pid_t kernel_tid() {
  if (!kernel_id) kernel_id = static_cast<pid_t>(raw_syscall(SYS_gettid));
  return kernel_id;
}

pid_t tid_of(const Thread* t) {
  return holds_kernel_id(t) ? kernel_tid() : static_cast<pid_t>(loomkit_id_of(t));
}

Thread* thread_of_tid(pid_t tid) {
  if (tid == kernel_tid())
    return kernel_id_holder ? find_thread(static_cast<pthread_t>(kernel_id_holder)) : &initial_thread;
  Thread* t = tid > 0 ? thread_of_loomkit_id(static_cast<std::uint32_t>(tid)) : nullptr;
  // The holder answers to the kernel's id alone, so its loomkit-shaped id yields null.
  return t && !holds_kernel_id(t) ? t : nullptr;
}

long kernel_id_for(long tid) {
  // The range is tested on the long, before the cast to pid_t could drop high bits.
  if (tid <= 0 || !(tid & loomkit_id_mark) || tid >= 2 * long{loomkit_id_mark}) return tid;
  return thread_of_tid(static_cast<pid_t>(tid)) ? kernel_tid() : -1;
}

void kernel_tid_moves_to(Thread* t) {
  // Zero makes the next kernel_tid() ask the kernel again instead of returning the parent's cached
  // id.
  kernel_id = 0;
  kernel_id_holder = id_of(t);
}

}  // namespace loomkit
