// The interrupted instruction and stack pointer in the context the kernel
// hands a signal handler.
#pragma once

#include <ucontext.h>

#include <cstdint>

#if !defined(__x86_64__)
#error "a port provides the registers of its signal context here"
#endif

namespace loomkit {

inline std::uintptr_t context_pc(const void* context) {
  return static_cast<std::uintptr_t>(static_cast<const ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
}

inline std::uintptr_t context_sp(const void* context) {
  return static_cast<std::uintptr_t>(static_cast<const ucontext_t*>(context)->uc_mcontext.gregs[REG_RSP]);
}

inline void set_context_pc(void* context, std::uintptr_t pc) {
  static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(pc);
}

// A system call the kernel trapped instead of making (a SIGSYS of syscall
// user dispatch): its number and arguments, and where its result goes.
struct TrappedCall {
  long number;
  long args[6];
};
inline TrappedCall trapped_call(const void* context) {
  const greg_t* r = static_cast<const ucontext_t*>(context)->uc_mcontext.gregs;
  return {r[REG_RAX], {r[REG_RDI], r[REG_RSI], r[REG_RDX], r[REG_R10], r[REG_R8], r[REG_R9]}};
}
inline void set_call_result(void* context, long result) {
  static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RAX] = result;
}
// The length of the system call instruction, which the trapped context's pc
// lies just past.
inline constexpr std::uintptr_t syscall_instruction_size = 2;

}  // namespace loomkit
