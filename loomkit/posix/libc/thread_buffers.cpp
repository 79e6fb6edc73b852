// strerror, strerror_l, strsignal and inet_ntoa: the text they return lies
// in a buffer per loomkit thread, as the host keeps it per thread.
//
// The C library keeps the buffers of strerror's and strsignal's unknown
// numbers in its thread descriptor, which every loomkit thread shares (its
// self pointer names the initial thread's: libc_descriptor.h), so in either
// TLS mode another thread's call overwrote the text a thread was still
// reading. inet_ntoa's buffer is thread-local, shared with one TLS block for
// all. Each call here is the C library's own (its translations, its
// wording), copied at once into the caller's buffer: nothing switches in
// between. A text that names no buffer (a known number's description) is
// returned as it is.

#include <arpa/inet.h>
#include <locale.h>
#include <signal.h>
#include <string.h>

#include <cstddef>

#include "base/export.h"
#include "base/next_definition.h"
#include "base/private_memory.h"
#include "core/scheduler.h"
#include "core/thread.h"

namespace loomkit {

namespace {

// Long enough for any translation of "Unknown error -2147483648"; a longer
// one is cut, still ended.
struct Buffers {
  char error[160];
  char signal[160];
  char address[INET_ADDRSTRLEN];
};

Buffers** by_slot = nullptr;  // a thread's buffers, by its registry slot
std::size_t slots = 0;

// The running thread's buffers; made on first use, kept for the next thread
// of the slot.
Buffers* own_buffers() {
  std::size_t slot = current->index;
  if (slot >= slots) {
    std::size_t wanted = slots ? slots : 64;
    while (wanted <= slot) wanted *= 2;
    auto bigger = static_cast<Buffers**>(private_resize(by_slot, slots * sizeof(Buffers*), wanted * sizeof(Buffers*)));
    if (!bigger) return nullptr;
    by_slot = bigger;
    slots = wanted;
  }
  if (!by_slot[slot]) by_slot[slot] = static_cast<Buffers*>(private_alloc(sizeof(Buffers)));
  return by_slot[slot];
}

// Copies `text` into `into`; the C library's text itself when memory for
// the thread's buffers cannot be had.
char* kept(char* text, char* (*field)(Buffers*), std::size_t size) {
  Buffers* b = own_buffers();
  if (!text || !b) return text;
  char* into = field(b);
  std::size_t n = strnlen(text, size - 1);
  memcpy(into, text, n);
  into[n] = '\0';
  return into;
}

char* error_field(Buffers* b) { return b->error; }
char* signal_field(Buffers* b) { return b->signal; }
char* address_field(Buffers* b) { return b->address; }

}  // namespace

}  // namespace loomkit

using namespace loomkit;

extern "C" {

LOOMKIT_EXPORT char* strerror(int number) noexcept {
  static auto real = next_definition<char* (*)(int)>("strerror");
  char* text = real(number);
  if (strerrordesc_np(number)) return text;
  return kept(text, error_field, sizeof(Buffers::error));
}

LOOMKIT_EXPORT char* strerror_l(int number, locale_t locale) noexcept {
  static auto real = next_definition<char* (*)(int, locale_t)>("strerror_l");
  char* text = real(number, locale);
  if (strerrordesc_np(number)) return text;
  return kept(text, error_field, sizeof(Buffers::error));
}

LOOMKIT_EXPORT char* strsignal(int signal) noexcept {
  static auto real = next_definition<char* (*)(int)>("strsignal");
  char* text = real(signal);
  if (sigdescr_np(signal)) return text;
  return kept(text, signal_field, sizeof(Buffers::signal));
}

LOOMKIT_EXPORT char* inet_ntoa(struct in_addr address) noexcept {
  static auto real = next_definition<char* (*)(struct in_addr)>("inet_ntoa");
  return kept(real(address), address_field, sizeof(Buffers::address));
}

}  // extern "C"
