// Which code a tick may interrupt with a switch. Code that may hold a lock of
// a library loomkit cannot see (libc's, the dynamic linker's, a sanitizer's)
// may not be: the next thread could ask for the same lock and, with one kernel
// thread, wait for it forever. Neither may loomkit's own code.
//
// The table of code follows the objects the program loads and unloads. It is
// made at start, and made again in the program's context when they may have
// changed (a dlopen or a dlclose since, or a tick that met code of an object
// it does not know). Until then a tick judges such code by its object's name,
// which the dynamic linker finds without a lock.
#pragma once

#include <cstdint>

namespace loomkit {

// Reads the executable segments of the loaded objects, marking those of the
// libraries whose code is unsafe and of the object holding `own_code`
// (loomkit itself). At start.
void collect_unsafe_code(const void* own_code);

// The loaded objects may have changed: the next refresh_unsafe_code looks.
void loaded_objects_may_change();

// Makes the table again if the loaded objects may have changed and did. In
// the program's context only, at a safe point: it walks the loaded objects
// (dl_iterate_phdr takes the dynamic linker's lock) and uses private memory.
void refresh_unsafe_code();

// Whether the instruction at `pc` may be interrupted by a switch.
bool preemptible_pc(std::uintptr_t pc);

// Whether a switch may interrupt the code at `pc` with the stack pointer at
// `sp`: preemptible code, or one of the C library's lock-free string and
// memory functions called straight from such code.
bool preemptible_at(std::uintptr_t pc, std::uintptr_t sp);

// Whether `pc` lies in an executable segment of a loaded object the table
// holds (mapped readable too, by the dynamic linker): not code made at run
// time, which may be mapped for execution only.
bool in_loaded_code(std::uintptr_t pc);

// Whether `pc` is in loomkit's own code (which reaches a safe point soon).
bool own_code(std::uintptr_t pc);

// Whether a program's signal handler may run on top of the instruction at
// `pc`: anywhere but loomkit itself and the sanitizer runtimes, whose state a
// handler calling into loomkit (or into them) could find half changed.
bool interruptible_pc(std::uintptr_t pc);

// A sanitizer's runtime calls sched_yield with its own locks held (its leak
// check waits so for the tracer it started, at exit): a yield from there is
// no switch. Set when such a runtime is loaded, so that other yields pay a
// test of one flag.
extern bool sanitizer_runtime_loaded;
bool in_sanitizer_runtime(std::uintptr_t pc);

}  // namespace loomkit
