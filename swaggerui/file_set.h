// A read-only, flat set of files held in memory: what the static file
// handler serves. The bytes live as long as the process.
#pragma once

#include <span>
#include <string_view>

namespace cribwell::swaggerui {

// One file: its base name (no "/") and its content. Files have no
// modification time and no entity tag.
struct StaticFile {
  std::string_view name;
  std::string_view data;
};

using FileSet = std::span<const StaticFile>;

}  // namespace cribwell::swaggerui
