// Calling a function on another stack, and coming back.
#pragma once

namespace loomkit {

// Calls fn(arg) with the stack pointer at `stack` (16-byte aligned, the top
// of the room to use), and returns on the caller's stack once fn returns.
// The frame is described for unwinders, so that a thread that ends inside
// fn (pthread_exit, a cancel) unwinds through it.
extern "C" void loomkit_call_on_stack(void* arg, void (*fn)(void*), void* stack);

}  // namespace loomkit
