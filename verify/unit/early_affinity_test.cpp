// pthread_getaffinity_np answers a library's constructor that runs before
// loomkit's own, as the kernel does later (libgomp sizes its spinning by it).
#include "loomkit.h"

#include <sched.h>

#include <gtest/gtest.h>

extern "C" int early_affinity_result;
extern "C" int early_affinity_count;

namespace {

TEST(Affinity, ALibrarysConstructorGetsTheKernelThreadsSet) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(early_affinity_result, 0);
  EXPECT_EQ(early_affinity_count, CPU_COUNT(&set));
}

}  // namespace
