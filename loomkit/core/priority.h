// A thread's level changed, and the change followed through queues and
// chains of holders. The levels themselves: policy.h.
#pragma once

#include <cstdint>

#include "core/policy.h"

namespace loomkit {

struct Thread;

// Where a ready thread whose level changed goes among the threads of its new
// level: behind them (a new policy or priority, a raise), or ahead of them
// (a priority lowered by pthread_setschedprio, or a lift that ends).
enum class Requeue : std::uint8_t { by_direction, at_back };

// Gives t the level it is due (its base priority, raised by the mutexes it
// holds: mutex_protocols.cpp) and follows the change through: a ready thread
// moves to its new level of the run queue, a waiting one to its place in its
// wait queue, and a waiter for a priority-inheritance mutex passes the
// change on to the holder (and so on along a chain). The running thread is
// told to give way at its next safe point if a ready one now outranks it.
// `at_least`: a floor for t alone (a lift not yet visible in the queues).
// Requeue::at_back also moves a ready thread whose level stays the same.
void update_priority(Thread* t, Requeue how = Requeue::by_direction, unsigned at_least = 0);

// What the mutexes with a protocol add (defined with them, in
// posix/sync/mutex_protocols.cpp): the level t is due now, its base priority
// raised by the mutexes it holds; and the holder of the priority-inheritance
// mutex that `waiter` is queued on, while that holder has not ended (null
// otherwise).
unsigned due_priority(const Thread* t);
Thread* inheriting_holder(const Thread* waiter);

}  // namespace loomkit
