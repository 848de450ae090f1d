#include "router/path.h"

#include "base/percent.h"
#include "base/path.h"

namespace cribwell::router {

std::string CleanPathKeepingTrailingSlash(std::string_view path) {
  // Built by appending into one buffer rather than as "/" + std::string(path):
  // g++ 12 at -O3 inlines that operator+ into a copy it wrongly reports as
  // overlapping (-Wrestrict).
  std::string rooted;
  rooted.reserve(path.size() + 1);
  rooted.push_back('/');
  rooted.append(path);
  std::string out = CleanPathWithoutTrailingSlash(rooted);
  if (out.size() > 1 && !path.empty() && path.back() == '/') out.push_back('/');
  return out;
}

bool IsCleanPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  // Every segment between two slashes, and the last one, must be neither
  // empty (a repeated slash), "." nor "..". Only the final segment of a
  // path other than "/" may be empty: the trailing slash.
  std::size_t i = 1;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(i, end - i);
    if (seg.empty() || seg == "." || seg == "..") return false;
    i = end + 1;
  }
  return true;
}

namespace {

// Decodes the byte at s[i], advancing i past its escape if it has one.
char DecodeAt(std::string_view s, std::size_t& i) {
  if (int b = EscapedByteAt(s, i); b >= 0) {
    i += 3;
    return static_cast<char>(b);
  }
  return s[i++];
}

}  // namespace

bool SegmentEquals(std::string_view raw, std::string_view decoded) {
  std::size_t i = 0;
  for (char want : decoded) {
    if (i >= raw.size() || DecodeAt(raw, i) != want) return false;
  }
  return i == raw.size();
}

std::string DecodeSegment(std::string_view s) {
  std::string out;
  PercentDecode(s, out, {.keepBadEscapes = true});
  return out;
}

}  // namespace cribwell::router
