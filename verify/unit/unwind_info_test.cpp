// Exits through frames whose code and unwind information are written here
// by hand and registered with the unwinder (__register_frame), as a JIT
// does: unwind information a compiler may emit but the fast exit's reader
// of .eh_frame has not met must send every exit through the unwinder.
// x86-64 code.
#include "loomkit.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unwind.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/stats.h"

extern "C" void __register_frame(void* begin);
extern "C" void __deregister_frame(void* begin);
extern "C" _Unwind_Reason_Code __gcc_personality_v0(int, _Unwind_Action, _Unwind_Exception_Class,
                                                    _Unwind_Exception*, _Unwind_Context*);

namespace {

using Bytes = std::vector<std::uint8_t>;

void put64(Bytes& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put32_at(Bytes& b, std::size_t at, std::uint32_t v) { std::memcpy(&b[at], &v, 4); }

// Code in memory of its own, made executable once written. Never unmapped:
// no later code may come to lie where the frame cache has seen this.
struct CodeArea {
  std::uint8_t* base = static_cast<std::uint8_t*>(
      mmap(nullptr, 1 << 16, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  std::size_t used = 0;

  std::uintptr_t add(const Bytes& code) {
    used = (used + 15) & ~std::size_t{15};
    std::memcpy(base + used, code.data(), code.size());
    auto at = reinterpret_cast<std::uintptr_t>(base + used);
    used += code.size();
    return at;
  }
  void seal() { mprotect(base, 1 << 16, PROT_READ | PROT_EXEC); }
};

// An .eh_frame section: CIEs and FDEs, every pointer absolute (encoding 0),
// code and data alignment 1 and -8, the return address in column 16.
struct EhFrame {
  Bytes bytes;
  std::vector<std::uint8_t*> registered;

  // A CIE whose augmentation is "z" then `letters` (R and P have data; the
  // others none), and the usual initial rules: CFA = rsp+8, return address
  // at CFA-8. Returns its offset.
  std::size_t cie(const char* letters, std::uintptr_t personality = 0) {
    std::size_t start = begin_entry();
    put(0, 4);  // a CIE's id
    bytes.push_back(1);
    bytes.push_back('z');
    for (const char* l = letters; *l; ++l) bytes.push_back(static_cast<std::uint8_t>(*l));
    bytes.push_back(0);
    bytes.insert(bytes.end(), {0x01, 0x78, 0x10});
    Bytes data;
    for (const char* l = letters; *l; ++l) {
      if (*l == 'R') data.push_back(0x00);
      if (*l == 'P') data.push_back(0x00), put64(data, personality);
    }
    bytes.push_back(static_cast<std::uint8_t>(data.size()));
    bytes.insert(bytes.end(), data.begin(), data.end());
    bytes.insert(bytes.end(), {0x0c, 0x07, 0x08, 0x90, 0x01});
    end_entry(start);
    return start;
  }

  // An FDE of the CIE at `cie_at` for [code, code + size), whose program
  // is `program`.
  void fde(std::size_t cie_at, std::uintptr_t code, std::size_t size, const Bytes& program) {
    std::size_t start = begin_entry();
    put(bytes.size() - cie_at, 4);
    put64(bytes, code);
    put64(bytes, size);
    bytes.push_back(0);  // no augmentation data
    bytes.insert(bytes.end(), program.begin(), program.end());
    end_entry(start);
  }

  void register_all() {
    put(0, 4);  // the end
    auto copy = new std::uint8_t[bytes.size()];
    std::memcpy(copy, bytes.data(), bytes.size());
    __register_frame(copy);
    registered.push_back(copy);
  }
  ~EhFrame() {
    for (auto p : registered) {
      __deregister_frame(p);
      delete[] p;
    }
  }

 private:
  void put(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  std::size_t begin_entry() {
    std::size_t start = bytes.size();
    put(0, 4);  // the length, filled in by end_entry
    return start;
  }
  void end_entry(std::size_t start) {
    while ((bytes.size() - start) % 8) bytes.push_back(0);  // DW_CFA_nop
    put32_at(bytes, start, static_cast<std::uint32_t>(bytes.size() - start - 4));
  }
};

std::uint64_t exits_unwound() {
  loomkit_stats s;
  loomkit_get_stats(&s);
  return s.exits_unwound;
}

int personality_calls;

_Unwind_Reason_Code counting_personality(int, _Unwind_Action actions, _Unwind_Exception_Class,
                                         _Unwind_Exception*, _Unwind_Context*) {
  if (actions & _UA_CLEANUP_PHASE) ++personality_calls;
  return _URC_CONTINUE_UNWIND;
}

[[gnu::noinline]] void exit_with(void* value) { pthread_exit(value); }

void* run_to_end(void* (*routine)(void*), void* arg) {
  pthread_t t;
  EXPECT_EQ(pthread_create(&t, nullptr, routine, arg), 0);
  void* r = nullptr;
  EXPECT_EQ(pthread_join(t, &r), 0);
  return r;
}

// call_through(fn, arg) calls fn(arg) from a frame of 16 bytes:
//   0: sub $8,%rsp   4: mov %rdi,%rax   7: mov %rsi,%rdi   a: call *%rax
//   c: add $8,%rsp  10: ret
const Bytes call_through = {0x48, 0x83, 0xec, 0x08, 0x48, 0x89, 0xf8, 0x48, 0x89,
                            0xf7, 0xff, 0xd0, 0x48, 0x83, 0xc4, 0x08, 0xc3};
using CallThrough = void (*)(void (*)(void*), void*);

struct Through {
  CallThrough code;
  void* value;
};

void* through(void* arg) {
  auto t = static_cast<Through*>(arg);
  t->code(exit_with, t->value);
  asm volatile("");
  return nullptr;
}

TEST(UnwindInfo, AFrameTheReaderHasNotMetIsWalkedAtEveryExit) {
  // After the sub: advance_loc 4, def_cfa_offset 16.
  const Bytes frame = {0x44, 0x0e, 0x10};
  auto with = [&](Bytes extra) {
    Bytes b = frame;
    b.insert(b.end(), extra.begin(), extra.end());
    return b;
  };
  auto gcc_personality = reinterpret_cast<std::uintptr_t>(__gcc_personality_v0);
  auto own_personality = reinterpret_cast<std::uintptr_t>(counting_personality);
  struct Case {
    const char* name;
    const char* letters;
    std::uintptr_t personality;
    Bytes program;
    bool known;  // read in full: exits after the first skip the walk
  };
  const Case cases[] = {
      {"plain", "R", 0, frame, true},
      {"GNU_args_size", "R", 0, with({0x2e, 0x00}), false},
      {"a rule for the stack pointer (val_offset rsp, 0)", "R", 0, with({0x14, 0x07, 0x00}), false},
      {"the return address by expression (CFA-8)", "R", 0, with({0x10, 0x10, 0x02, 0x38, 0x1c}), false},
      {"the CFA by expression (rsp+16)", "R", 0, {0x44, 0x0f, 0x02, 0x77, 0x10}, false},
      {"a signal frame", "RS", 0, frame, false},
      {"an augmentation letter of no known meaning", "RX", 0, frame, false},
      {"C's personality without language-specific data", "PR", gcc_personality, frame, false},
      {"a personality that acts without language-specific data", "PR", own_personality, frame,
       false},
  };
  CodeArea area;
  EhFrame eh;
  std::vector<std::uintptr_t> code;
  for (const Case& c : cases) {
    code.push_back(area.add(call_through));
    eh.fde(eh.cie(c.letters, c.personality), code.back(), call_through.size(), c.program);
  }
  area.seal();
  eh.register_all();
  constexpr int exits = 4;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    personality_calls = 0;
    std::uint64_t before = exits_unwound();
    for (int n = 0; n < exits; ++n) {
      Through t{reinterpret_cast<CallThrough>(code[i]), reinterpret_cast<void*>(50L + n)};
      EXPECT_EQ(run_to_end(through, &t), t.value) << c.name;
    }
    EXPECT_EQ(exits_unwound() - before, c.known ? 1u : std::uint64_t{exits}) << c.name;
    EXPECT_EQ(personality_calls, c.personality == own_personality ? exits : 0) << c.name;
  }
}

// A frame that keeps its return address elsewhere than just below its CFA
// (here 16 bytes below, with another address in the usual place). Were it
// taken for an ordinary frame, an exit would step from it to whatever the
// usual place holds and might skip the frames that are really there.
//
// keep_elsewhere(fn, arg, decoy) calls fn(arg), its return address moved to
// CFA-16 and `decoy` (its own return address if 0) put at CFA-8:
//    0: sub $8,%rsp          4: mov 8(%rsp),%rax     9: mov %rax,(%rsp)
//    d: test %rdx,%rdx      10: cmove %rax,%rdx     14: mov %rdx,8(%rsp)
//   19: mov %rdi,%rax       1c: mov %rsi,%rdi       1f: call *%rax
//   21: mov (%rsp),%rax     25: mov %rax,8(%rsp)    2a: add $8,%rsp   2e: ret
const Bytes keep_elsewhere = {0x48, 0x83, 0xec, 0x08, 0x48, 0x8b, 0x44, 0x24, 0x08, 0x48, 0x89, 0x04,
                              0x24, 0x48, 0x85, 0xd2, 0x48, 0x0f, 0x44, 0xd0, 0x48, 0x89, 0x54, 0x24,
                              0x08, 0x48, 0x89, 0xf8, 0x48, 0x89, 0xf7, 0xff, 0xd0, 0x48, 0x8b, 0x04,
                              0x24, 0x48, 0x89, 0x44, 0x24, 0x08, 0x48, 0x83, 0xc4, 0x08, 0xc3};
// advance_loc 4, def_cfa_offset 16, advance_loc 9, offset rip at CFA-16.
const Bytes keep_elsewhere_frame = {0x44, 0x0e, 0x10, 0x49, 0x90, 0x02};

// A start routine of 16 bytes that calls keep_elsewhere(exit_with, its
// argument, decoy); it returns at offset 0x27 of its code:
//    0: sub $8,%rsp   4: mov %rdi,%rsi   7: movabs $exit_with,%rdi
//   11: movabs $decoy,%rdx   1b: movabs $keep_elsewhere,%rax   25: call *%rax
//   27: add $8,%rsp   2b: ret
Bytes start_routine(std::uintptr_t callee, std::uintptr_t decoy) {
  Bytes b = {0x48, 0x83, 0xec, 0x08, 0x48, 0x89, 0xfe, 0x48, 0xbf};
  put64(b, reinterpret_cast<std::uintptr_t>(exit_with));
  b.insert(b.end(), {0x48, 0xba});
  put64(b, decoy);
  b.insert(b.end(), {0x48, 0xb8});
  put64(b, callee);
  b.insert(b.end(), {0xff, 0xd0, 0x48, 0x83, 0xc4, 0x08, 0xc3});
  return b;
}
constexpr std::uintptr_t start_routine_return = 0x27;

TEST(UnwindInfo, AFrameWithItsReturnAddressElsewhereIsNeverTakenForTheFrameItNames) {
  CodeArea area;
  EhFrame eh;
  std::uintptr_t keeper = area.add(keep_elsewhere);
  // Taught first: a clean start routine, through which the decoy is the
  // real return address.
  Bytes clean = start_routine(keeper, 0);
  std::uintptr_t clean_at = area.add(clean);
  // Then one of the same size with a personality, whose exits pass the
  // clean one's return address as the decoy.
  Bytes acting = start_routine(keeper, clean_at + start_routine_return);
  std::uintptr_t acting_at = area.add(acting);
  std::size_t plain = eh.cie("R");
  eh.fde(plain, keeper, keep_elsewhere.size(), keep_elsewhere_frame);
  eh.fde(plain, clean_at, clean.size(), {0x44, 0x0e, 0x10});
  eh.fde(eh.cie("PR", reinterpret_cast<std::uintptr_t>(counting_personality)), acting_at,
         acting.size(), {0x44, 0x0e, 0x10});
  area.seal();
  eh.register_all();
  auto routine = [](std::uintptr_t at) { return reinterpret_cast<void* (*)(void*)>(at); };
  for (int n = 0; n < 3; ++n) EXPECT_EQ(run_to_end(routine(clean_at), &area), &area);
  personality_calls = 0;
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(run_to_end(routine(acting_at), &eh), &eh);
    EXPECT_EQ(personality_calls, n) << "the acting frame's personality was skipped";
  }
}

}  // namespace
