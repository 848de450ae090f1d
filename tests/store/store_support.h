// Small helpers shared by the store's tests: in-memory body sources, and a
// synchronous way to run Put.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/byte_source.h"
#include "base/file.h"
#include "store/store.h"
#include "tests/support/temp_dir.h"

namespace cribwell::testing {

// Gives data in chunks of at most chunk bytes; with failAt set, fails with
// failure once that many bytes have been given. onRead runs before every
// read, for looking at the directory while an upload is in progress.
class MemoryBody : public ByteSource {
 public:
  explicit MemoryBody(std::string data, std::size_t chunk = 1 << 20,
                      std::optional<std::size_t> failAt = std::nullopt)
      : data_(std::move(data)), chunk_(chunk), failAt_(failAt) {}

  std::function<void()> onRead;

  boost::asio::awaitable<Result<std::size_t>> Read(std::span<char> buf) override {
    if (onRead) onRead();
    std::size_t end = failAt_ ? std::min(*failAt_, data_.size()) : data_.size();
    if (failAt_ && pos_ >= end) co_return Fail("read body: connection reset by peer");
    std::size_t n = std::min({buf.size(), chunk_, end - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    co_return n;
  }

 private:
  std::string data_;
  std::size_t chunk_;
  std::optional<std::size_t> failAt_;
  std::size_t pos_ = 0;
};

inline Result<std::int64_t> PutSync(Store& store, std::string_view id, ByteSource& body,
                                    std::string_view contentType) {
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, store.Put(id, body, contentType), boost::asio::use_future);
  io.run();
  return result.get();
}

inline Result<std::int64_t> PutSync(Store& store, std::string_view id, std::string data,
                                    std::string_view contentType) {
  MemoryBody body(std::move(data));
  return PutSync(store, id, body, contentType);
}

inline std::string ReadAll(const File& file) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(file.fd(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Get for tests that expect no open failure: an error fails the test and
// reads as nothing found.
inline std::optional<StoredArtifact> Open(Store& store, std::string_view id) {
  Result<std::optional<StoredArtifact>> found = store.Get(id);
  if (!found) {
    ADD_FAILURE() << "Get(" << id << "): " << found.error().text;
    return std::nullopt;
  }
  return std::move(*found);
}

// (content, content type) of the live artifact, or nothing.
inline std::optional<std::pair<std::string, std::string>> Fetch(Store& store, std::string_view id) {
  std::optional<StoredArtifact> found = Open(store, id);
  if (!found) return std::nullopt;
  return std::pair{ReadAll(found->file), found->contentType};
}

inline std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// How many of this process's descriptors refer to files under dir whose
// names are gone.
inline int OpenRemovedFiles(const std::string& dir) {
  int count = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(fd.path(), ec);
    if (!ec && target.starts_with(dir + "/") && target.ends_with(" (deleted)")) ++count;
  }
  return count;
}

// Waits until no descriptor refers to a removed file under dir (the store
// closes large ones on a thread of its own), for at most 30 s.
inline bool RemovedFilesAllClosed(const std::string& dir) {
  for (int i = 0; i < 3000 && OpenRemovedFiles(dir) > 0; ++i) ::usleep(10'000);
  return OpenRemovedFiles(dir) == 0;
}

// Random numbers from a list, then the last one forever.
inline std::function<std::uint32_t()> Sequence(std::vector<std::uint32_t> numbers) {
  return [numbers = std::move(numbers), i = std::size_t{0}]() mutable {
    return numbers[std::min(i++, numbers.size() - 1)];
  };
}

}  // namespace cribwell::testing
