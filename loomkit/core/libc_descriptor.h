// The C library's side of a thread-local storage block: its thread
// descriptor, which sits at the thread pointer, and the entry points of the
// dynamic linker and the C library that fill a block in. glibc-internal
// (GLIBC_PRIVATE) names are resolved once at start with dlvsym and checked.
//
// What a new thread's descriptor gets, field by field:
//  - its own: the block address (tcb), the dynamic TLS vector, a zeroed
//    remainder of the descriptor (the C library's per-thread bookkeeping:
//    the dlopen error catcher, cleanup and cancellation fields, and so on),
//    and an rseq area marked unregistered, so that sched_getcpu asks the
//    kernel (the kernel knows one rseq area, the initial thread's);
//  - copied from the initial thread: the stack-protector canary and the
//    pointer guard (they must be equal in every block: a jmp_buf or an
//    atexit handler mangled in one thread is used in another), the
//    single-thread marker and the CET feature bits, and the kernel thread id
//    (there is one kernel thread; the C library's recursive mutexes record
//    their owner by it);
//  - shared with the initial thread: the self pointer, which names the
//    initial thread's descriptor in every block. The C library's recursive
//    locks (every stdio stream's among them) record their owner as that
//    pointer, and loomkit threads must look like one owner to them: a lock
//    held by a thread that is switched off (user code called back from
//    inside stdio, for instance) would otherwise make the next thread that
//    takes it wait in the kernel, which stalls every thread for good. The
//    C library reaches through that pointer only for state that is shared
//    by all loomkit threads anyway (strerror_l's buffer, for one).
//  - malloc's per-thread cache, which is shared by all threads: the C
//    library frees a thread's cache only when one of its own threads ends,
//    so a cache per loomkit thread would be lost with it. With one kernel
//    thread and malloc never preempted, one cache serves all.
// The C library initialises the rest in the thread itself (start_thread_state:
// the ctype tables of the thread's locale).
#pragma once

#include <cstddef>

namespace loomkit {

struct TlsLayout {
  std::size_t static_size;      // static TLS plus the descriptor
  std::size_t static_align;     // of the thread pointer
  std::size_t descriptor_size;  // from the thread pointer up
};

// Resolves the entry points and layout that own blocks need; false when one
// is missing, with its name in `missing`.
bool find_libc_thread_support(TlsLayout& layout, const char*& missing);

// Zeroes a pooled block's whole descriptor, which the thread that used it
// last may have written anywhere (the C library's own fields, and the slots
// the ABI gives compilers and runtimes), for the next thread.
void clear_descriptor(char* tp);

// Fills in a block whose descriptor is all zero: the dynamic TLS vector and
// every module's TLS image, then the descriptor. False when memory for the
// vector cannot be had.
bool init_block(char* tp, const char* initial_tp);

// Frees what init_block and the thread's use of TLS allocated (the vector,
// the dynamic blocks); the block's own memory stays for the next thread.
void release_block(char* tp);
// The cheaper round for a block that serves thread after thread, as the
// C library reuses its own threads' memory: retire_block frees the dynamic
// blocks of the thread that ended and clears the vector, keeping it;
// reinit_block, once the descriptor is zero again, puts the vector back and
// fills the block in anew (the vector grows if modules were loaded since;
// the C library ends the process if memory for that cannot be had).
void* block_vector(const char* tp);
void retire_block(char* tp);
bool reinit_block(char* tp, void* vector, const char* initial_tp);

// A cleared dynamic TLS vector as long as the one of the block at `like_tp`,
// for reinit_block to put into a fresh (all zero) block; null when memory
// cannot be had. It comes from the program's malloc, as the dynamic linker's
// own do (which it may grow or free later), so it is made where the caller
// may wait: never while threads are being switched.
void* new_block_vector(const char* like_tp);
void free_block_vector(void* vector);

// The dynamic blocks retire_block took out of ended threads' vectors go
// back to the program's malloc here, not where retire_block runs (as a
// thread is switched off for good, where nothing may wait for a lock of the
// program's, nor in a child of fork before the program's handlers have
// unlocked its malloc). Called by a thread on its way out.
void free_retired_tls();

// Run by a new thread on its own block before its start routine.
void start_thread_state();

}  // namespace loomkit
