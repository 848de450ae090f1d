// The Range request header ("bytes=" and a comma-separated list) resolved
// against a content size.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace cribwell::swaggerui {

struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
};

// The error texts of ParseRange; they are also the answers' bodies.
inline constexpr std::string_view kInvalidRange = "invalid range";
inline constexpr std::string_view kNoOverlap = "invalid range: failed to overlap";

// The ranges of header within content of size bytes, clipped to it, in the
// order asked. An empty header or an empty list gives no ranges. A header
// that does not parse fails with kInvalidRange; one whose ranges all lie
// beyond the content (a suffix of zero bytes included) with kNoOverlap.
Result<std::vector<ByteRange>> ParseRange(std::string_view header, std::int64_t size);

}  // namespace cribwell::swaggerui
