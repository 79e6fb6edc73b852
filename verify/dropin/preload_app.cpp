// A small C++ threads program that knows nothing of loomkit: built with the
// host's -pthread only. Run with LD_PRELOAD=libloomkit.so, its std::thread,
// std::mutex and std::condition_variable calls land in loomkit.
//
// Exit status: 0 when every thread ran on the kernel thread of main (an M:1
// runtime) and the work came out right; 1 when the threads had kernel
// threads of their own (the host's library); 2 when the work went wrong.
#include <dirent.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

// The kernel's threads of the process (thread ids say nothing: each loomkit
// thread has one of its own).
static int kernel_threads() {
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

int main() {
  std::mutex m;
  std::condition_variable cv;
  int turn = 0;
  long total = 0;
  bool own_kernel_threads = false;
  constexpr int n = 4, rounds = 100;
  std::vector<std::thread> threads;
  for (int id = 0; id < n; ++id)
    threads.emplace_back([&, id] {
      if (kernel_threads() != 1) {
        std::lock_guard lock(m);
        own_kernel_threads = true;
      }
      for (int r = 0; r < rounds; ++r) {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return turn % n == id; });  // strict rotation
        ++turn;
        total += id;
        cv.notify_all();
      }
    });
  for (auto& t : threads) t.join();
  const bool right = turn == n * rounds && total == rounds * (n * (n - 1) / 2);
  std::printf("preload_app threads=%d turns=%d own_kernel_threads=%d\n", n, turn,
              own_kernel_threads ? 1 : 0);
  if (!right) return 2;
  return own_kernel_threads ? 1 : 0;
}
