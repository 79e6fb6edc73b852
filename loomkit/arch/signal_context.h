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

}  // namespace loomkit
