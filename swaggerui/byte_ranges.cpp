/*
 * Resolves a Range header into start and length pairs that lie inside the content. The list is cut
 * at commas, and each non-empty piece is read as first-last, first- or -n. A piece that does not
 * parse fails the whole header, while one that starts past the end is only remembered, which
 * matters when no range was kept.
 */
#include "swaggerui/byte_ranges.h"

#include <charconv>
#include <limits>

#include "base/trim.h"

namespace cribwell::swaggerui {

namespace {

// A non-empty run of decimal digits that fits an int64_t.
bool ParseCount(std::string_view s, std::int64_t& out) {
  // from_chars takes a leading minus for a signed type, so the first character is checked here.
  // The test of end below rejects trailing text such as "5x", and ec reports overflow.
  if (s.empty() || s.front() < '0' || s.front() > '9') return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

Result<std::vector<ByteRange>> ParseRange(std::string_view header, std::int64_t size) {
  std::vector<ByteRange> ranges;
  if (header.empty()) return ranges;
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return Fail(std::string(kInvalidRange));
  std::string_view list = header.substr(kUnit.size());

  bool beyondEnd = false;
  while (true) {
    std::size_t comma = list.find(',');
    std::string_view spec = TrimSpace(list.substr(0, comma));
    if (!spec.empty()) {
      std::size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return Fail(std::string(kInvalidRange));
      std::string_view first = TrimSpace(spec.substr(0, dash));
      std::string_view last = TrimSpace(spec.substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        // A suffix: the final n bytes.
        std::int64_t n = 0;
        if (!ParseCount(last, n)) return Fail(std::string(kInvalidRange));
        // No byte lies beyond empty content, not even its last ones.
        if (n == 0 || size == 0) {
          beyondEnd = true;
        } else {
          // With size 10, "-4" gives start 6 and length 4, and "-50" is cut to the whole 10 bytes.
          r.start = size - std::min(n, size);
          r.length = size - r.start;
          ranges.push_back(r);
        }
      } else {
        std::int64_t start = 0;
        if (!ParseCount(first, start)) return Fail(std::string(kInvalidRange));
        std::int64_t end = std::numeric_limits<std::int64_t>::max();
        if (!last.empty() && (!ParseCount(last, end) || end < start)) {
          return Fail(std::string(kInvalidRange));
        }
        if (start >= size) {
          beyondEnd = true;
        } else {
          r.start = start;
          // Clipping comes before the + 1, so the open end of "5-", held as the largest int64_t,
          // cannot overflow. With size 10, "2-99" gives 9 - 2 + 1 = 8 bytes.
          r.length = std::min(end, size - 1) - start + 1;
          ranges.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  if (beyondEnd && ranges.empty()) return Fail(std::string(kNoOverlap));
  return ranges;
}

}  // namespace cribwell::swaggerui
