// Thread-local storage blocks, one per loomkit thread.
//
// A block is laid out as the dynamic linker lays out a thread's: the static
// TLS of every module loaded at start (and room for modules dlopen'd later
// that need static TLS) below the thread pointer, the C library's thread
// descriptor at it (libc_descriptor.h), and a dynamic TLS vector for modules
// loaded later, whose blocks __tls_get_addr allocates on first use. The
// dynamic linker's own entry points fill it in: _dl_allocate_tls copies
// every module's TLS image into a block, _dl_deallocate_tls frees its vector
// and dynamic blocks.
//
// A thread gets its block when it first runs, like its stack; the block goes
// back to a pool once the thread has ended and been switched off, and is
// recycled (reinitialised) for the next thread. The initial thread keeps the
// block the C library made for it. The switch moves the thread pointer
// (%fs) to the arriving thread's block: `wrfsbase` where the processor and
// kernel allow it (AT_HWCAP2 says so), else the arch_prctl system call.
//
// LOOMKIT_TLS chooses: `own` (a block per thread), `shared` (every thread
// uses the initial block, and the switch carries errno and the C++ runtime's
// state instead: shared_tls.h). By default a block per thread wherever
// `wrfsbase` is available, shared elsewhere (a system call on every switch
// would cost more than most switches). Without the C library's entry points
// they are shared, and loomkit says so once on standard error.
#pragma once

#include <cstddef>

#include "arch/thread_pointer.h"
#include "base/export.h"

namespace loomkit {

struct Thread;

// Decided once at start (start_tls_blocks), before any thread is created.
extern bool own_tls_blocks;
extern bool fs_base_instructions;  // wrfsbase may be used

// Chooses the mode and, for own blocks, resolves what they need. The
// initial thread's block is the one it runs on now.
void start_tls_blocks(Thread* initial);

// Gives `t` a block for its first run (own blocks only), unless it has one
// already; stops the process when no memory can be had, since creation
// promised the thread would run.
void give_tls_block(Thread* t);

// While a resource limit could refuse memory (mappings_may_be_refused), a
// new thread's block is made at creation, like its stack, and creation fails
// with EAGAIN when it cannot be had (false); and when the program sets such
// a limit, the threads that have yet to run get theirs first, under the old
// limits.
bool give_tls_block_at_creation(Thread* t);
void give_tls_block_before_limit(Thread* t);

// Takes an ended thread's block back (own blocks only), once the thread is
// off the processor for good, or one made for a creation that then failed.
// The initial thread's block stays.
void take_back_tls_block(Thread* t);

// Moves the thread pointer to `tp`: a thread's block, on its way in.
inline void set_thread_pointer(void* tp) {
  if (LOOMKIT_LIKELY(fs_base_instructions))
    write_thread_pointer(tp);
  else
    write_thread_pointer_by_system_call(tp);
}

}  // namespace loomkit
