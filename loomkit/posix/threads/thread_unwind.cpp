// Forced unwinding for pthread_exit and cancellation.
//
// libgcc's _Unwind_ForcedUnwind walks the stack and runs every frame's
// cleanups (C++ destructors, and pthread_cleanup_push handlers, which C++
// builds out of destructors). The stop function ends the thread once the
// walk reaches the bottom of its stack. C programs built without exceptions
// register their cleanup handlers as setjmp buffers instead; the stop
// function jumps into each buffer as the walk passes its frame, the handler
// runs, and __pthread_unwind_next starts a fresh walk from there.
//
// A walk stops at the thread's entry (scheduler.cpp's thread_main), whose
// frame and the ones below it clean nothing up. Walks also teach the frame
// cache (frame_cache.h) which exits have nothing to clean up at all; those
// end without a walk.

#include "posix/threads/thread_unwind.h"

#include <pthread.h>
#include <setjmp.h>
#include <unwind.h>

#include <cstdint>
#include <cstring>

#include "base/stats.h"
#include "core/registry.h"
#include "core/scheduler.h"
#include "posix/threads/fast_exit_check.h"
#include "posix/threads/frame_cache.h"

namespace loomkit {

namespace {

// What a C cleanup buffer links through: the first pad word (the rest of
// the buffer is the jmp_buf its pthread_cleanup_push filled).
void*& next_buffer(void* buf) { return static_cast<__pthread_unwind_buf_t*>(buf)->__pad[0]; }

constexpr int frame_pointer = 6;  // rbp's DWARF number

_Unwind_Reason_Code stop(int, _Unwind_Action actions, _Unwind_Exception_Class, _Unwind_Exception*,
                         _Unwind_Context* context, void*) {
  Thread* self = current;
  auto cfa = reinterpret_cast<std::uintptr_t>(
      (actions & _UA_END_OF_STACK) ? nullptr : reinterpret_cast<void*>(_Unwind_GetCFA(context)));
  // A C cleanup buffer lives in a frame the walk has now left behind.
  if (self->cleanup_top && (cfa == 0 || reinterpret_cast<std::uintptr_t>(self->cleanup_top) < cfa)) {
    auto buf = static_cast<__pthread_unwind_buf_t*>(self->cleanup_top);
    longjmp(reinterpret_cast<struct __jmp_buf_tag*>(buf->__cancel_jmp_buf), 1);
  }
  if (actions & _UA_END_OF_STACK) exit_thread(self->result);
  auto ip = static_cast<std::uintptr_t>(_Unwind_GetIP(context));
  // At the thread's entry every frame of the program's has been unwound;
  // the entry and what lies below it have nothing to clean up.
  if (_Unwind_GetRegionStart(context) == thread_entry_address()) {
    learned_entry(ip, cfa, static_cast<std::uintptr_t>(_Unwind_GetGR(context, frame_pointer)));
    exit_thread(self->result);
  }
  learn_frame(ip, cfa, static_cast<std::uintptr_t>(_Unwind_GetGR(context, frame_pointer)),
              _Unwind_GetLanguageSpecificData(context) != 0);
  return _URC_NO_REASON;
}

void cannot_be_caught(_Unwind_Reason_Code, _Unwind_Exception*) {
  fatal("a thread's exit or cancellation was caught and not rethrown");
}

// Walks from the caller's frame outwards; the result to end with is in
// current->result. Inlined, so that pthread_exit's walk starts at
// pthread_exit itself: every frame costs the unwinder a lookup.
[[noreturn, gnu::always_inline]] inline void walk() {
  Thread* self = current;
  _Unwind_Exception* e = &self->unwind_exception;
  std::memset(e, 0, sizeof *e);
  std::memcpy(&e->exception_class, "LOOMKUNW", 8);
  e->exception_cleanup = cannot_be_caught;
  ++stats.exits_unwound;
  // A walk with C cleanup buffers jumps out of the unwinder: nothing to learn.
  if (!self->cleanup_top) begin_learning();
  _Unwind_ForcedUnwind(e, stop, nullptr);
  // The stack could not be walked: end the thread without its cleanups.
  exit_thread(self->result);
}

}  // namespace

[[gnu::always_inline]] inline void begin_exit(Thread* self, void* result) {
  self->result = result;
  self->exiting_by_unwind = true;
  self->cancel_pending = false;
}

void unwind_and_exit(void* result) {
  begin_exit(current, result);
  walk();
}

}  // namespace loomkit

using namespace loomkit;

extern "C" {

LOOMKIT_EXPORT void pthread_exit(void* result) {
  Thread* self = current;
  begin_exit(self, result);
  // Frames known to have nothing to clean up need no walk (frame_cache.h).
  // This file keeps frame pointers, so the caller's is saved at ours.
  if (!self->cleanup_top && self != &initial_thread) {
    auto ip = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    auto sp = reinterpret_cast<std::uintptr_t>(__builtin_dwarf_cfa());
    std::uintptr_t fp = *static_cast<std::uintptr_t*>(__builtin_frame_address(0));
    auto low = reinterpret_cast<std::uintptr_t>(self->stack.base);
    auto high = reinterpret_cast<std::uintptr_t>(self->stack.top());
    if (nothing_to_unwind(ip, sp, fp, low, high)) {
      check_fast_exit(ip, sp, fp, low, high);
      exit_thread(result);
    }
  }
  walk();
}

LOOMKIT_EXPORT void __pthread_register_cancel(__pthread_unwind_buf_t* buf) {
  next_buffer(buf) = current->cleanup_top;
  current->cleanup_top = buf;
}

LOOMKIT_EXPORT void __pthread_unregister_cancel(__pthread_unwind_buf_t* buf) {
  current->cleanup_top = next_buffer(buf);
}

// pthread_cleanup_push_defer_np and pthread_cleanup_pop_restore_np: the
// same, and the cancellation type is deferred in between. The type it had
// is kept in the buffer's second pad word.
LOOMKIT_EXPORT void __pthread_register_cancel_defer(__pthread_unwind_buf_t* buf) {
  __pthread_register_cancel(buf);
  buf->__pad[1] = reinterpret_cast<void*>(std::intptr_t{current->cancel_async});
  current->cancel_async = false;
}

LOOMKIT_EXPORT void __pthread_unregister_cancel_restore(__pthread_unwind_buf_t* buf) {
  __pthread_unregister_cancel(buf);
  int type = buf->__pad[1] ? PTHREAD_CANCEL_ASYNCHRONOUS : PTHREAD_CANCEL_DEFERRED;
  pthread_setcanceltype(type, nullptr);  // acts on a cancel that came meanwhile, if asynchronous
}

// Called by a C cleanup handler's buffer once its handler has run during an
// exit: go on with the next one, or to the end of the thread.
LOOMKIT_EXPORT void __pthread_unwind_next(__pthread_unwind_buf_t* buf) {
  current->cleanup_top = next_buffer(buf);
  walk();
}

}  // extern "C"
