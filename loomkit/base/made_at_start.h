// Room for an object that loomkit makes when the runtime starts, not with a
// constructor of its own, and never destroys. A constructor could run after
// the object is in use: loomkit's constructors may run after other
// libraries' constructors have called into it. And threads may still run
// while exit runs the destructors of every library, loomkit's own included.
#pragma once

#include <memory>

namespace loomkit {

template <class T>
union MadeAtStart {
  char unmade = 0;  // what the room holds until make()
  T object;

  constexpr MadeAtStart() {}
  ~MadeAtStart() {}
  void make() { std::construct_at(&object); }
};

}  // namespace loomkit
