// Measures the record this build's switch leaves when a thread switches
// away, and writes it out as the definition of loomkit_switch_record
// (switch_record.h). It runs at build time, so the layout is that of the
// switch actually linked, loomkit's own or Boost.Context's of whichever
// version, and nothing about it is written down by hand.
//
// probe_switch_away puts a value of its own in each callee-saved register
// and calls the raw jump to a fresh context. There the record is searched
// for those values and for the address the call returns to; the record's
// size is the caller's stack pointer at the call less the record's address.
// Then it jumps back through the record.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "arch/context.h"
#include "arch/switch_record.h"

using loomkit::ctx::fcontext_t;
using loomkit::ctx::transfer_t;

extern "C" {
std::uintptr_t probe_sp_at_call;
std::uintptr_t probe_resume_at;
void probe_switch_away(fcontext_t to, transfer_t (*jump)(fcontext_t, void*));
}

// The values: 0x10ad5a1e000000NN, NN naming the register.
asm(R"(
    .pushsection .text
    .type   probe_switch_away, @function
probe_switch_away:
    pushq   %rbp
    pushq   %rbx
    pushq   %r12
    pushq   %r13
    pushq   %r14
    pushq   %r15
    subq    $8, %rsp                /* 16-byte aligned at the call */
    movabsq $0x10ad5a1e00000001, %rbp
    movabsq $0x10ad5a1e00000002, %rbx
    movabsq $0x10ad5a1e00000003, %r12
    movabsq $0x10ad5a1e00000004, %r13
    movabsq $0x10ad5a1e00000005, %r14
    movabsq $0x10ad5a1e00000006, %r15
    leaq    1f(%rip), %rax
    movq    %rax, probe_resume_at(%rip)
    movq    %rsp, probe_sp_at_call(%rip)
    movq    %rsi, %rax
    xorl    %esi, %esi
    callq   *%rax
1:  addq    $8, %rsp
    popq    %r15
    popq    %r14
    popq    %r13
    popq    %r12
    popq    %rbx
    popq    %rbp
    ret
    .size   probe_switch_away, .-probe_switch_away
    .popsection
)");

namespace {

#if LOOMKIT_OWN_SWITCH
constexpr auto raw_jump = &loomkit::ctx::loomkit_jump_context;
#else
constexpr auto raw_jump = &loomkit::ctx::jump_fcontext;
#endif

constexpr std::uint64_t mark(int n) { return 0x10ad5a1e00000000ull + std::uint64_t(n); }

loomkit_switch_layout layout;
const char* missing = nullptr;  // what the record did not hold exactly once

// The offset of the one word in the record equal to value.
bool find_word(std::uintptr_t record, std::uint64_t value, std::uint32_t& offset) {
  int found = 0;
  for (std::uint32_t at = 0; at + 8 <= layout.size; at += 8) {
    std::uint64_t word;
    std::memcpy(&word, reinterpret_cast<const void*>(record + at), sizeof word);
    if (word == value) {
      offset = at;
      ++found;
    }
  }
  return found == 1;
}

void on_fresh_stack(transfer_t from) {
  const auto record = reinterpret_cast<std::uintptr_t>(from.fctx);
  if (probe_sp_at_call <= record || probe_sp_at_call - record > 4096) {
    missing = "size (the record is not below the caller's stack pointer)";
  } else {
    layout.size = static_cast<std::uint32_t>(probe_sp_at_call - record);
    const struct {
      const char* name;
      std::uint64_t value;
      std::uint32_t* offset;
    } wanted[] = {{"resume address", probe_resume_at, &layout.rip},
                  {"rbp", mark(1), &layout.rbp},
                  {"rbx", mark(2), &layout.rbx},
                  {"r12", mark(3), &layout.r12},
                  {"r13", mark(4), &layout.r13},
                  {"r14", mark(5), &layout.r14},
                  {"r15", mark(6), &layout.r15}};
    for (const auto& w : wanted)
      if (!find_word(record, w.value, *w.offset)) {
        missing = w.name;
        break;
      }
  }
  loomkit::ctx::jump_fcontext(from.fctx, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.cpp\n", argv[0]);
    return 2;
  }
  alignas(16) static char stack[64 * 1024];
  probe_switch_away(loomkit::ctx::make_fcontext(stack + sizeof stack, sizeof stack, on_fresh_stack),
                    raw_jump);
  if (missing) {
    std::fprintf(stderr, "switch_record_probe: the switch's record has no single %s\n", missing);
    return 1;
  }
  std::FILE* out = std::fopen(argv[1], "w");
  if (!out) {
    std::perror(argv[1]);
    return 1;
  }
  const auto& l = layout;
  std::fprintf(out,
               "// Written by switch_record_probe at build time: the record of this build's switch.\n"
               "#include \"arch/switch_record.h\"\n\n"
               "const loomkit_switch_layout loomkit_switch_record = {\n"
               "    .size = 0x%x, .rip = 0x%x, .rbp = 0x%x, .rbx = 0x%x,\n"
               "    .r12 = 0x%x, .r13 = 0x%x, .r14 = 0x%x, .r15 = 0x%x};\n",
               l.size, l.rip, l.rbp, l.rbx, l.r12, l.r13, l.r14, l.r15);
  if (std::fclose(out) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
