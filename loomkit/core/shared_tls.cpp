#include "core/shared_tls.h"

#include <cerrno>

// libstdc++'s own declarations (<cxxabi.h>, <mutex>) come with the rest of
// the C++ library; these are the few names the switch needs.
extern "C" void* __cxa_get_globals() noexcept;
namespace std {
extern __thread void* __once_callable;
extern __thread void (*__once_call)();
}  // namespace std

namespace loomkit {

SharedTlsSlots shared_tls;

void start_shared_tls() {
  shared_tls.error = &errno;
  shared_tls.exceptions = static_cast<SharedTlsSlots::ExceptionGlobals*>(__cxa_get_globals());
  shared_tls.once_callable = &std::__once_callable;
  shared_tls.once_call = &std::__once_call;
  auto at = reinterpret_cast<char*>(shared_tls.exceptions);
  shared_tls.cxx_contiguous = reinterpret_cast<char*>(shared_tls.once_call) == at + 16 &&
                              reinterpret_cast<char*>(shared_tls.once_callable) == at + 24;
}

}  // namespace loomkit
