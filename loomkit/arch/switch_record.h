// Where a thread off the processor left its registers: byte offsets into the
// record its switch saved at Thread::context. The library carries one,
// loomkit_switch_record, measured at build time from the switch it links
// (switch_record_probe.cpp), for debuggers to read: tools/gdb/loomkit.py.
#pragma once

#include <cstdint>

struct loomkit_switch_layout {
  std::uint32_t size;  // the stack pointer the thread resumes with is context + size
  std::uint32_t rip;   // the address it resumes at
  std::uint32_t rbp;
  std::uint32_t rbx;
  std::uint32_t r12;
  std::uint32_t r13;
  std::uint32_t r14;
  std::uint32_t r15;
};

extern "C" const loomkit_switch_layout loomkit_switch_record;
