// The dynamic symbols a shared library defines, read from its file: name,
// version, and whether that version is the default one a new program binds
// to ("name@@VERSION") or one kept only for binaries linked long ago
// ("name@VERSION").
#pragma once

#include <string>
#include <vector>

namespace loomkit::surface {

struct DefinedSymbol {
  std::string name;
  std::string version;   // empty: unversioned (it satisfies a reference to any version)
  bool is_default = true;
};

// The exported (global or weak, default visibility) definitions in the
// library at `path`. Sets `error` and returns nothing when it cannot read it.
std::vector<DefinedSymbol> defined_symbols(const std::string& path, std::string& error);

}  // namespace loomkit::surface
