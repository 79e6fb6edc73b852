// The checked build's comparison of a fast exit with the slow walk.
//
// The frame cache skips the unwinder on the strength of its own reading of
// .eh_frame. A misreading would skip destructors and cleanup handlers
// without a sign, so here every fast exit first walks its stack with the
// unwinder (_Unwind_Backtrace, which runs nothing), frame by frame beside
// the chain the cache followed. The unwinder's answers are its own: where
// each frame is, whether it has language-specific data and whether its pc
// follows a signal frame; whether a personality routine would be called,
// or the frame is a signal frame, is read from the augmentation of the CIE
// that _Unwind_Find_FDE gives, with none of the cache's reader.

#include "posix/threads/fast_exit_check.h"

#include <unwind.h>

#include <cstdio>
#include <cstring>

#include "base/check.h"
#include "core/scheduler.h"
#include "posix/threads/frame_cache.h"

namespace loomkit {

namespace {

struct EhBases {
  void* text;
  void* data;
  void* func;
};
extern "C" const void* _Unwind_Find_FDE(void* pc, EhBases* bases);

constexpr int frame_pointer = 6;  // rbp's DWARF number

[[noreturn]] void differs(std::uintptr_t pc, const char* why) {
  static char line[160];
  std::snprintf(line, sizeof line, "a fast exit skipped the unwinder, which differs at pc %#lx: %s",
                static_cast<unsigned long>(pc), why);
  fatal(line);
}

// The augmentation string of the CIE of the entry `fde`: past the CIE's
// length, its id and its version.
const char* augmentation(const std::uint8_t* fde) {
  std::uint32_t len32;
  std::memcpy(&len32, fde, 4);
  const std::uint8_t* id_at = fde + 4;
  std::uint64_t cie_offset;
  if (len32 == 0xffffffff) {  // 64-bit lengths
    id_at += 8;
    std::memcpy(&cie_offset, id_at, 8);
  } else {
    std::uint32_t off32;
    std::memcpy(&off32, id_at, 4);
    cie_offset = off32;
  }
  const std::uint8_t* cie = id_at - cie_offset;
  std::memcpy(&len32, cie, 4);
  return reinterpret_cast<const char*>(len32 == 0xffffffff ? cie + 12 + 8 + 1 : cie + 4 + 4 + 1);
}

struct Comparison {
  const KnownFrame* chain;
  int count;
  int matched;  // frames of the chain the unwinder has agreed with
  bool at_entry;
};

_Unwind_Reason_Code compare_frame(_Unwind_Context* context, void* arg) {
  auto& c = *static_cast<Comparison*>(arg);
  int after_signal = 0;
  auto ip = static_cast<std::uintptr_t>(_Unwind_GetIPInfo(context, &after_signal));
  auto sp = static_cast<std::uintptr_t>(_Unwind_GetCFA(context));
  const KnownFrame& k = c.chain[c.matched];
  // This file's frames and pthread_exit's lie below the chain.
  if (c.matched == 0 && sp < k.sp) return _URC_NO_REASON;
  if (ip != k.ip || sp != k.sp) differs(k.ip, "the unwinder finds another frame there");
  if (static_cast<std::uintptr_t>(_Unwind_GetGR(context, frame_pointer)) != k.fp)
    differs(k.ip, "the unwinder has another frame pointer there");
  bool entry = _Unwind_GetRegionStart(context) == thread_entry_address();
  if (c.matched == c.count - 1) {
    if (!entry) differs(k.ip, "the cache ends the chain there, the unwinder does not see the entry");
    c.at_entry = true;
    return _URC_END_OF_STACK;  // the slow walk stops here too
  }
  if (entry) differs(k.ip, "the unwinder reaches the thread's entry there, the cache goes on");
  if (after_signal) differs(k.ip, "its pc follows a signal frame");
  if (_Unwind_GetLanguageSpecificData(context)) differs(k.ip, "it has language-specific data");
  EhBases bases{};
  auto fde = static_cast<const std::uint8_t*>(_Unwind_Find_FDE(reinterpret_cast<void*>(ip - 1), &bases));
  if (!fde) differs(k.ip, "it has no frame description entry");
  const char* aug = augmentation(fde);
  if (aug[0] == 'z' && std::strchr(aug, 'P')) differs(k.ip, "it has a personality routine");
  if (aug[0] == 'z' && std::strchr(aug, 'S')) differs(k.ip, "it is a signal frame");
  ++c.matched;
  return _URC_NO_REASON;
}

}  // namespace

void check_fast_exit(std::uintptr_t ip, std::uintptr_t sp, std::uintptr_t fp, std::uintptr_t low,
                     std::uintptr_t high) {
  KnownFrame chain[max_known_frames];
  int count = known_chain(ip, sp, fp, low, high, chain);
  if (count == 0) differs(ip, "the cache does not know the chain it let exit");
  Comparison c{chain, count, 0, false};
  _Unwind_Backtrace(compare_frame, &c);
  if (!c.at_entry) differs(chain[c.matched].ip, "the unwinder stops before it");
}

}  // namespace loomkit
