// The context switch: loomkit's own on x86-64 (switch_x86_64.S: the same
// record and calls as Boost.Context's fcontext, resuming with a predicted
// return), or Boost.Context's fcontext when the build asks for it
// (LOOMKIT_SWITCH=boost; a port can start with it).
#pragma once

#include <cstddef>

#if LOOMKIT_OWN_SWITCH

namespace loomkit::ctx {

using fcontext_t = void*;
struct transfer_t {
  fcontext_t fctx;
  void* data;
};

extern "C" {
transfer_t loomkit_jump_context(fcontext_t to, void* data);
transfer_t loomkit_ontop_context(fcontext_t to, void* data, transfer_t (*fn)(transfer_t));
fcontext_t loomkit_make_context(void* top, std::size_t size, void (*fn)(transfer_t));
}

inline transfer_t jump_fcontext(fcontext_t to, void* data) { return loomkit_jump_context(to, data); }
inline transfer_t ontop_fcontext(fcontext_t to, void* data, transfer_t (*fn)(transfer_t)) {
  return loomkit_ontop_context(to, data, fn);
}
inline fcontext_t make_fcontext(void* top, std::size_t size, void (*fn)(transfer_t)) {
  return loomkit_make_context(top, size, fn);
}

}  // namespace loomkit::ctx

#else

#include <boost/context/detail/fcontext.hpp>

namespace loomkit {
namespace ctx = boost::context::detail;
}

#endif
