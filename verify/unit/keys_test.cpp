// Thread-specific data, pthread_once and static initialisation guards on loomkit.
#include "loomkit.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

pthread_key_t key_a, key_b;
// Each thread's destructors write to their own log: a preemption in the
// middle of one thread's may let the other's run meanwhile.
pthread_t logged[2];
std::string logs[2];
std::string& log_of_self() { return logs[pthread_equal(pthread_self(), logged[1]) ? 1 : 0]; }

void destroy_a(void* v) {
  log_of_self() += "a:" + std::string(static_cast<const char*>(v)) + " ";
  // Setting a value from a destructor asks for another round.
  static const char again[] = "again";
  if (std::string(static_cast<const char*>(v)) != "again") pthread_setspecific(key_a, again);
}
void destroy_b(void* v) { log_of_self() += "b:" + std::string(static_cast<const char*>(v)) + " "; }

void* set_both(void* arg) {
  pthread_setspecific(key_a, arg);
  pthread_setspecific(key_b, "mine");
  pthread_yield();  // another thread with other values runs meanwhile
  return pthread_getspecific(key_a);
}

TEST(Keys, ValuesArePerThreadAndDestructorsRunAtThreadEnd) {
  ASSERT_EQ(pthread_key_create(&key_a, destroy_a), 0);
  ASSERT_EQ(pthread_key_create(&key_b, destroy_b), 0);
  logs[0].clear();
  logs[1].clear();
  EXPECT_EQ(pthread_getspecific(key_a), nullptr);
  // A thread's handle is stored before it first runs (loomkit's creation).
  ASSERT_EQ(pthread_create(&logged[0], nullptr, set_both, (void*)"one"), 0);
  ASSERT_EQ(pthread_create(&logged[1], nullptr, set_both, (void*)"two"), 0);
  void *r1, *r2;
  pthread_join(logged[0], &r1);
  pthread_join(logged[1], &r2);
  EXPECT_STREQ(static_cast<const char*>(r1), "one");
  EXPECT_STREQ(static_cast<const char*>(r2), "two");
  EXPECT_EQ(logs[0], "a:one b:mine a:again ");
  EXPECT_EQ(logs[1], "a:two b:mine a:again ");
  EXPECT_EQ(pthread_getspecific(key_a), nullptr) << "the initial thread set nothing";
  EXPECT_EQ(pthread_key_delete(key_a), 0);
  EXPECT_EQ(pthread_key_delete(key_b), 0);
}

TEST(Keys, ADeletedKeysValuesDoNotReappear) {
  pthread_key_t k;
  ASSERT_EQ(pthread_key_create(&k, nullptr), 0);
  int x;
  ASSERT_EQ(pthread_setspecific(k, &x), 0);
  ASSERT_EQ(pthread_key_delete(k), 0);
  EXPECT_EQ(pthread_key_delete(k), EINVAL);
  EXPECT_EQ(pthread_setspecific(k, &x), EINVAL);
  pthread_key_t again;
  ASSERT_EQ(pthread_key_create(&again, nullptr), 0);
  EXPECT_EQ(again, k) << "the slot is reused";
  EXPECT_EQ(pthread_getspecific(again), nullptr);
  pthread_key_delete(again);
}

pthread_once_t once = PTHREAD_ONCE_INIT;
int init_runs;
int finished_callers;

void slow_init() {
  ++init_runs;
  for (int i = 0; i < 3; ++i) pthread_yield();  // the other callers arrive meanwhile
}

void* call_once(void*) {
  pthread_once(&once, slow_init);
  // Nobody returns before the init routine has finished.
  if (init_runs == 1) ++finished_callers;
  return nullptr;
}

TEST(Once, RunsTheInitRoutineOnceAndHoldsBackTheOthersUntilItEnds) {
  pthread_t t[4];
  for (auto& h : t) ASSERT_EQ(pthread_create(&h, nullptr, call_once, nullptr), 0);
  for (auto h : t) pthread_join(h, nullptr);
  EXPECT_EQ(init_runs, 1);
  EXPECT_EQ(finished_callers, 4);
  pthread_once(&once, slow_init);
  EXPECT_EQ(init_runs, 1);
}

}  // namespace

namespace {

pthread_once_t retried = PTHREAD_ONCE_INIT;
int tries;

void throw_the_first_time() {
  if (++tries == 1) throw 1;
}

TEST(Once, AnInitRoutineThatThrowsLeavesItForTheNextCaller) {
  EXPECT_THROW(pthread_once(&retried, throw_the_first_time), int);
  EXPECT_EQ(pthread_once(&retried, throw_the_first_time), 0);
  EXPECT_EQ(tries, 2);
  EXPECT_EQ(pthread_once(&retried, throw_the_first_time), 0);
  EXPECT_EQ(tries, 2);
}

int static_inits;

int slow_value() {
  ++static_inits;
  for (int i = 0; i < 3; ++i) pthread_yield();  // others reach the static meanwhile
  return 42;
}

void* read_static(void*) {
  static int value = slow_value();
  return reinterpret_cast<void*>(intptr_t{value});
}

TEST(StaticGuard, AConcurrentInitialisationParksTheOthersInsteadOfStallingTheProcess) {
  pthread_t t[3];
  for (auto& h : t) ASSERT_EQ(pthread_create(&h, nullptr, read_static, nullptr), 0);
  for (auto h : t) {
    void* r;
    pthread_join(h, &r);
    EXPECT_EQ(r, reinterpret_cast<void*>(42));
  }
  EXPECT_EQ(static_inits, 1);
}

}  // namespace
