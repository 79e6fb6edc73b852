// vfork: the kernel's, the child on the parent's memory and the parent
// suspended until the child execs or ends (arch/vfork_x86_64.S).
//
// The call returns twice on one stack, so it has no frame of its own: the
// return address waits in a register across the system call, as the child
// may write over the slot it came from. Around the call the stub runs three
// functions, which the layer that exports vfork defines
// (posix/process/fork.cpp).
#pragma once

#include <sys/types.h>

extern "C" {

// In the caller, before the system call.
void loomkit_vfork_prepare() __attribute__((visibility("hidden")));
// In the child, before vfork returns 0 there.
void loomkit_vfork_child() __attribute__((visibility("hidden")));
// In the parent once it goes on, with the kernel's result (a pid or -errno):
// what vfork returns there.
pid_t loomkit_vfork_parent(long result) __attribute__((visibility("hidden")));

}
