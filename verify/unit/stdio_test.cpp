// Stdio and the C library's per-thread texts under loomkit threads. Run once
// per I/O back end and TLS mode (LOOMKIT_IO=uring/poll, LOOMKIT_TLS=own/shared).
// Each body runs in a child with a time limit (io_child.h): a call that
// blocks the whole process shows as a failure, not a hang.
#include "io_child.h"

#include <arpa/inet.h>
#include <locale.h>
#include <signal.h>
#include <string.h>

#include <string>

using namespace io_test;

namespace {

// --- Texts the C library keeps per thread ------------------------------------

struct TextCase {
  const char* name;
  const char* (*text)(int which);  // a text that differs for 0 and 1
};

const TextCase text_cases[] = {
    {"strerror", [](int w) -> const char* { return strerror(1000 + w); }},
    {"strerror_l", [](int w) -> const char* { return strerror_l(1000 + w, uselocale(nullptr)); }},
    {"strsignal", [](int w) -> const char* { return strsignal(100 + w); }},
    {"strsignal of a real-time signal", [](int w) -> const char* { return strsignal(SIGRTMIN + 1 + w); }},
    {"inet_ntoa", [](int w) -> const char* { return inet_ntoa(in_addr{htonl(0x0a000001u + unsigned(w))}); }},
};

struct TextCall {
  const TextCase* c;
  std::string copy;
};

void* call_text_other(void* arg) {
  auto call = static_cast<TextCall*>(arg);
  call->copy = call->c->text(1);
  return nullptr;
}

// What one thread was given still reads the same after another thread asked
// for another text.
TEST(Texts, AreEachThreadsOwn) {
  in_child([] {
    for (const TextCase& c : text_cases) {
      SCOPED_TRACE(c.name);
      const char* mine = c.text(0);
      ASSERT_NE(mine, nullptr);
      std::string before = mine;
      TextCall other{&c, {}};
      pthread_t t;
      ASSERT_EQ(pthread_create(&t, nullptr, call_text_other, &other), 0);
      pthread_join(t, nullptr);
      ASSERT_NE(other.copy, before) << "the case must ask for two different texts";
      EXPECT_EQ(std::string(mine), before);
    }
  });
}

}  // namespace
