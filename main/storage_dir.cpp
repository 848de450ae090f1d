/*
 * Works out the storage path, and clears and creates directories on disk. Failures come back as
 * PathError values carrying the system's error code, so the caller decides whether to stop.
 */
#include "main/storage_dir.h"

#include "base/path.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

namespace cribwell {

std::string StorageDirPath(std::string_view root) {
  std::string joined(root);
  joined.append("/content");
  return CleanPathWithoutTrailingSlash(joined);
}

Result<void> RemoveAll(const std::string& path) {
  std::error_code ec;
  // remove_all removes a symbolic link itself and never follows it.
  std::filesystem::remove_all(path, ec);
  if (ec) return std::unexpected(PathError("unlinkat", path, ec.value()));
  return {};
}

Result<void> MakeDirs(const std::string& path, unsigned mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(PathError("mkdir", path, ENOTDIR));
  }
  std::size_t slash = path.find_last_of('/');
  // For "/data/content" this makes "/data" first; there the slash is at 0, which ends the
  // recursion.
  if (slash != std::string::npos && slash > 0) {
    auto parent = MakeDirs(path.substr(0, slash), mode);
    if (!parent) return parent;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved at once, since the stat below may overwrite errno.
    int err = errno;
    // Someone else may have made it meanwhile.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(PathError("mkdir", path, err));
  }
  return {};
}

}  // namespace cribwell
