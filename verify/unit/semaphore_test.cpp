// Semaphores: a unit handed to a waiter that is cancelled before it runs is
// passed on, and named semaphores (sem_open, sem_close, sem_unlink) within
// one process answer as the host's do.
#include "loomkit.h"

#include <fcntl.h>
#include <semaphore.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

sem_t units;

void* wait_for_a_unit(void*) {
  return reinterpret_cast<void*>(static_cast<intptr_t>(sem_wait(&units)));
}

// sem_post hands the unit to the first waiter; that waiter is cancelled
// before it runs. The unit must not vanish with it.
TEST(Semaphore, AUnitHandedToACancelledWaiterIsPassedOn) {
  for (int others : {0, 1}) {
    ASSERT_EQ(sem_init(&units, 0, 0), 0);
    pthread_t first, second;
    ASSERT_EQ(pthread_create(&first, nullptr, wait_for_a_unit, nullptr), 0);
    if (others) {
      ASSERT_EQ(pthread_create(&second, nullptr, wait_for_a_unit, nullptr), 0);
    }
    pthread_yield();  // they wait, in order
    ASSERT_EQ(sem_post(&units), 0);
    ASSERT_EQ(pthread_cancel(first), 0);
    void* r = nullptr;
    ASSERT_EQ(pthread_join(first, &r), 0);
    EXPECT_EQ(r, PTHREAD_CANCELED);
    int value = -1;
    sem_getvalue(&units, &value);
    if (others) {
      ASSERT_EQ(pthread_join(second, &r), 0);
      EXPECT_EQ(r, nullptr) << "the second waiter got the unit";
      EXPECT_EQ(value, 0);
    } else {
      EXPECT_EQ(value, 1) << "the unit went back to the semaphore";
    }
    // A waiter cancelled while it still waits takes nothing with it.
    ASSERT_EQ(sem_init(&units, 0, 0), 0);
    ASSERT_EQ(pthread_create(&first, nullptr, wait_for_a_unit, nullptr), 0);
    pthread_yield();
    ASSERT_EQ(pthread_cancel(first), 0);
    ASSERT_EQ(sem_post(&units), 0);
    pthread_join(first, &r);
    EXPECT_EQ(r, PTHREAD_CANCELED);
    sem_getvalue(&units, &value);
    EXPECT_EQ(value, 1) << "with " << others << " other waiters";
  }
}

// A name of this test's own, free on the system.
std::string unique_name(const char* what) {
  return "/loomkit-test-" + std::to_string(getpid()) + "-" + what;
}

TEST(NamedSemaphore, OpenedTwiceItIsTheSameAndItsValueOutlivesTheLastClose) {
  const std::string name = unique_name("same");
  sem_t* a = sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 2);
  ASSERT_NE(a, SEM_FAILED) << std::strerror(errno);
  sem_t* b = sem_open(name.c_str(), O_CREAT, 0600, 99);  // the value is for a new one only
  sem_t* c = sem_open(name.c_str() + 1, 0);              // without its slash, the same name
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  int value = -1;
  sem_getvalue(b, &value);
  EXPECT_EQ(value, 2);
  EXPECT_EQ(sem_wait(a), 0);
  for (sem_t* s : {a, b, c}) EXPECT_EQ(sem_close(s), 0);
  errno = 0;
  EXPECT_EQ(sem_close(a), -1) << "closed as often as it was opened";
  EXPECT_EQ(errno, EINVAL);
  sem_t* again = sem_open(name.c_str(), 0);
  ASSERT_NE(again, SEM_FAILED);
  sem_getvalue(again, &value);
  EXPECT_EQ(value, 1) << "the name kept the semaphore and its value";

  // Unlinked, the name is free; the open semaphore still works.
  EXPECT_EQ(sem_unlink(name.c_str()), 0);
  sem_t* fresh = sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 5);
  ASSERT_NE(fresh, SEM_FAILED);
  EXPECT_NE(fresh, again);
  EXPECT_EQ(sem_post(again), 0);
  sem_getvalue(again, &value);
  EXPECT_EQ(value, 2);
  sem_getvalue(fresh, &value);
  EXPECT_EQ(value, 5);
  EXPECT_EQ(sem_close(again), 0);
  EXPECT_EQ(sem_close(fresh), 0);
  EXPECT_EQ(sem_unlink(name.c_str()), 0);
}

TEST(NamedSemaphore, WaitersParkAndPostsWakeThem) {
  const std::string name = unique_name("wait");
  static sem_t* sem;
  sem = sem_open(name.c_str(), O_CREAT, 0600, 0);
  ASSERT_NE(sem, SEM_FAILED);
  static int woke;
  woke = 0;
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, [](void*) -> void* {
    sem_wait(sem);
    woke = 1;
    return nullptr;
  }, nullptr), 0);
  pthread_yield();
  EXPECT_EQ(woke, 0);
  sem_post(sem);
  pthread_join(t, nullptr);
  EXPECT_EQ(woke, 1);
  sem_close(sem);
  sem_unlink(name.c_str());
}

TEST(NamedSemaphore, ErrorsAsTheHostGivesThem) {
  const std::string taken = unique_name("taken"), absent = unique_name("absent");
  sem_t* held = sem_open(taken.c_str(), O_CREAT, 0600, 0);
  ASSERT_NE(held, SEM_FAILED);
  const std::string longest(251, 'n'), too_long(252, 'n'), far_too_long(256, 'n');
  struct Case {
    const char* what;
    std::string name;
    int oflag;
    unsigned value;
    int error;  // 0: opens
  } cases[] = {
      {"empty", "", O_CREAT, 0, EINVAL},
      {"only slashes", "///", O_CREAT, 0, EINVAL},
      {"a slash inside", "/a/b", O_CREAT, 0, EINVAL},
      {"absent without O_CREAT", absent, 0, 0, ENOENT},
      {"absent with O_EXCL alone", absent, O_EXCL, 0, ENOENT},
      {"existing with O_CREAT|O_EXCL", taken, O_CREAT | O_EXCL, 0, EEXIST},
      {"value above SEM_VALUE_MAX", absent, O_CREAT, SEM_VALUE_MAX + 1u, EINVAL},
      {"251 characters", "/" + longest, O_CREAT, 0, 0},
      {"252 characters", "/" + too_long, O_CREAT, 0, ENAMETOOLONG},
      {"256 characters", "/" + far_too_long, O_CREAT, 0, EINVAL},
  };
  for (const Case& c : cases) {
    errno = 0;
    sem_t* s = sem_open(c.name.c_str(), c.oflag, 0600, c.value);
    if (c.error == 0) {
      EXPECT_NE(s, SEM_FAILED) << c.what;
      if (s != SEM_FAILED) {
        sem_close(s);
        sem_unlink(c.name.c_str());
      }
    } else {
      EXPECT_EQ(s, SEM_FAILED) << c.what;
      EXPECT_EQ(errno, c.error) << c.what;
    }
  }
  struct Unlink {
    std::string name;
    int error;
  } unlinks[] = {{absent, ENOENT}, {"", ENOENT}, {"/a/b", ENOENT},
                 {"/" + too_long, ENAMETOOLONG}, {"/" + far_too_long, ENOENT}};
  for (const Unlink& u : unlinks) {
    errno = 0;
    EXPECT_EQ(sem_unlink(u.name.c_str()), -1) << u.name;
    EXPECT_EQ(errno, u.error) << u.name;
  }
  sem_t unnamed;
  sem_init(&unnamed, 0, 0);
  errno = 0;
  EXPECT_EQ(sem_close(&unnamed), -1);
  EXPECT_EQ(errno, EINVAL);
  sem_close(held);
  sem_unlink(taken.c_str());
}

// A name another process made with the host's library lives in /dev/shm.
// loomkit cannot share it, and says so rather than make a private one.
TEST(NamedSemaphore, ANameAnotherProcessMadeIsRefusedAndCanBeUnlinked) {
  const std::string name = unique_name("elsewhere");
  const std::string path = "/dev/shm/sem." + name.substr(1);
  int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
  if (fd < 0) GTEST_SKIP() << "cannot make " << path << ": " << std::strerror(errno);
  close(fd);
  for (int oflag : {0, O_CREAT}) {
    errno = 0;
    EXPECT_EQ(sem_open(name.c_str(), oflag, 0600, 1), SEM_FAILED) << oflag;
    EXPECT_EQ(errno, ENOSYS) << oflag;
  }
  EXPECT_EQ(sem_unlink(name.c_str()), 0);
  EXPECT_NE(access(path.c_str(), F_OK), 0) << "the system's name is gone";
  sem_t* mine = sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 1);
  EXPECT_NE(mine, SEM_FAILED);
  sem_close(mine);
  sem_unlink(name.c_str());
}

}  // namespace
