// Preparing the storage directory at start-up.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace cribwell {

// The storage directory inside root: root joined with "content", cleaned
// lexically ("/data/" gives "/data/content", "data/./x/.." gives
// "data/content").
std::string StorageDirPath(std::string_view root);

// Removes whatever is at path: a directory with everything in it, a file,
// or a symbolic link (itself, never what it points to). Nothing at path
// counts as removed.
Result<void> RemoveAll(const std::string& path);

// Creates the directory path and its missing parents with mode (reduced by
// the umask). An existing directory counts as created.
Result<void> MakeDirs(const std::string& path, unsigned mode);

}  // namespace cribwell
