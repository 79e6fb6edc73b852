// loomkit threads under LeakSanitizer (part of AddressSanitizer): memory that
// only a parked thread's stack points to is in use, not leaked; memory that
// nothing points to is still found. Built only with AddressSanitizer.
#include "loomkit.h"

#include <gtest/gtest.h>
#include <semaphore.h>

#include <sanitizer/lsan_interface.h>

#include <cstdlib>

namespace {

sem_t go_on;

void* hold_a_block_while_parked(void*) {
  // The only pointer to the block is on this thread's stack.
  char* volatile block = static_cast<char*>(std::malloc(4096));
  block[0] = 1;
  sem_wait(&go_on);
  std::free(block);
  return nullptr;
}

TEST(LeakSanitizer, ABlockOnlyAParkedThreadPointsToIsNotALeak) {
  ASSERT_EQ(sem_init(&go_on, 0, 0), 0);
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, hold_a_block_while_parked, nullptr), 0);
  pthread_yield();  // it runs, allocates and parks
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
  sem_post(&go_on);
  ASSERT_EQ(pthread_join(t, nullptr), 0);
  sem_destroy(&go_on);
}

void* drop_a_block(void*) {
  char* volatile block = static_cast<char*>(std::malloc(4096));
  block[0] = 1;
  block = nullptr;
  return nullptr;
}

TEST(LeakSanitizerDeathTest, ABlockNothingPointsToIsStillFound) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        pthread_t t;
        if (pthread_create(&t, nullptr, drop_a_block, nullptr) != 0) std::_Exit(2);
        pthread_join(t, nullptr);
        std::_Exit(__lsan_do_recoverable_leak_check() == 1 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "detected memory leaks");
}

}  // namespace
