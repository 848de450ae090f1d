// Errors as values: every operation that can fail returns Result<T>.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace cribwell {

// An error is its message text. Callers log it or match on it; nothing
// else is carried, so an error is cheap to pass on unchanged.
struct Error {
  std::string text;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error{std::move(text)});
}

// The system's reason for errno `err` in lower case, e.g.
// "no such file or directory".
std::string SystemReason(int err);

// "op path: reason", e.g. "open /x/y: no such file or directory".
Error PathError(std::string_view op, std::string_view path, int err);

// "op from to: reason", used for rename which names both paths.
Error LinkError(std::string_view op, std::string_view from, std::string_view to,
                int err);

}  // namespace cribwell
