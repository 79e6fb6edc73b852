// Signals as bits of one word, as the kernel keeps them: bit n-1 stands for
// signal n.
#pragma once

#include <signal.h>

#include <cstdint>
#include <cstring>

namespace loomkit {

inline constexpr int max_signal = 64;
inline constexpr std::uint64_t signal_bit(int signo) { return std::uint64_t{1} << (signo - 1); }
inline int lowest_signal(std::uint64_t bits) { return __builtin_ctzll(bits) + 1; }
inline bool valid_signal(int signo) { return signo >= 1 && signo <= max_signal; }

inline std::uint64_t to_bits(const sigset_t& set) {
  std::uint64_t bits;
  static_assert(sizeof set >= sizeof bits);
  std::memcpy(&bits, &set, sizeof bits);
  return bits;
}

inline sigset_t to_set(std::uint64_t bits) {
  sigset_t set;
  sigemptyset(&set);
  std::memcpy(&set, &bits, sizeof bits);
  return set;
}

}  // namespace loomkit
