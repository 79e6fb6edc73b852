// Process-shared condition variables, read-write locks, barriers and
// semaphores (pshared_cond.cpp, pshared_rwlock.cpp, pshared_barrier.cpp,
// pshared_semaphore.cpp). Each private object has a `shared` field, 0 in
// a private one, at the offset given here, past everything else it uses;
// its calls branch on it to these.
#pragma once

#include <pthread.h>
#include <semaphore.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

#include "posix/sync/mutex_layout.h"

namespace loomkit {

inline constexpr std::size_t cond_shared_offset = 20;
inline constexpr std::size_t cond_clock_offset = 16;
inline constexpr std::size_t rwlock_shared_offset = 32;
inline constexpr std::size_t barrier_shared_offset = 28;
inline constexpr std::size_t semaphore_shared_offset = 20;

// What the `shared` field of a process-shared object holds.
inline constexpr std::int32_t shared_object = 1;

void init_shared_cond(pthread_cond_t* c, clockid_t clock);
int shared_cond_wait(pthread_cond_t* c, Mutex* m, std::int64_t deadline);
void shared_cond_wake(pthread_cond_t* c, bool all);
int shared_cond_destroy(pthread_cond_t* c);

void init_shared_rwlock(pthread_rwlock_t* l);
int shared_rwlock_read(pthread_rwlock_t* l, std::int64_t deadline, bool try_only);
int shared_rwlock_write(pthread_rwlock_t* l, std::int64_t deadline, bool try_only);
int shared_rwlock_unlock(pthread_rwlock_t* l);
int shared_rwlock_destroy(pthread_rwlock_t* l);

void init_shared_barrier(pthread_barrier_t* b, unsigned count);
int shared_barrier_wait(pthread_barrier_t* b);
int shared_barrier_destroy(pthread_barrier_t* b);

// The semaphore calls' answers (0, or an errno value; the callers set
// errno).
void init_shared_semaphore(sem_t* s, unsigned value);
int shared_semaphore_wait(sem_t* s, std::int64_t deadline, bool try_only, bool timed);
int shared_semaphore_post(sem_t* s);
int shared_semaphore_value(sem_t* s);
int shared_semaphore_destroy(sem_t* s);

}  // namespace loomkit
