/*
 * Maps any address to one queue of a static table, with no allocation or failure.
 */
#include "services/address_waits.h"

#include <cstddef>
#include <cstdint>

namespace loomkit {

namespace {

constexpr std::size_t queue_count = 256;
ThreadQueue queues[queue_count];

}  // namespace

ThreadQueue& address_queue(const void* object) {
  auto a = reinterpret_cast<std::uintptr_t>(object);
  // Shifting by 2 keeps neighbouring words apart: 0x1000 gives queue 4, 0x1004 queue 5.
  return queues[(a >> 2 ^ a >> 10) % queue_count];
}

}  // namespace loomkit
