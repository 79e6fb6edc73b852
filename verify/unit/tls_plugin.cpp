// A library the TLS tests dlopen: a thread_local with a constructor and a
// destructor, in a module loaded after threads already run.
#include <atomic>
#include <string>

namespace {

std::atomic<int> destroyed{0};

struct Counter {
  int value = 100;
  std::string name = "plugin counter, long enough to live on the heap";
  ~Counter() { destroyed.fetch_add(1); }
};

thread_local Counter counter;

}  // namespace

extern "C" int plugin_bump() { return ++counter.value; }
extern "C" int plugin_destroyed() { return destroyed.load(); }
