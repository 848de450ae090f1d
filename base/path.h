// Lexical path cleaning, shared by the storage directory, the router and
// the documentation file server.
#pragma once

#include <string>
#include <string_view>

namespace cribwell {

// Cleans a path lexically: repeated "/" become one, "." elements go, ".."
// removes the element before it (dropped directly under "/", kept at the
// front of a relative path), and no trailing "/" remains. An empty result
// is ".". The file system is never asked.
std::string CleanPathWithoutTrailingSlash(std::string_view path);

}  // namespace cribwell
