// Path cleaning: the file-system form (base/path) and the router's
// percent-encoded form (router/path).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/path.h"
#include "fuzz/check.h"
#include "fuzz/percent.h"
#include "router/path.h"

namespace {

std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

void CheckBaseClean(std::string_view path) {
  std::string clean = cribwell::CleanPathWithoutTrailingSlash(path);
  FUZZ_CHECK(!clean.empty());
  FUZZ_CHECK(cribwell::CleanPathWithoutTrailingSlash(clean) == clean);
  bool rooted = !path.empty() && path.front() == '/';
  FUZZ_CHECK(rooted == (clean.front() == '/'));
  if (clean == "/" || clean == ".") return;
  FUZZ_CHECK(clean.back() != '/');
  auto segments = Segments(rooted ? std::string_view(clean).substr(1) : std::string_view(clean));
  bool leadingDots = true;  // a relative path keeps its leading ".." only
  for (std::string_view seg : segments) {
    FUZZ_CHECK(!seg.empty() && seg != ".");
    if (seg == "..") {
      FUZZ_CHECK(!rooted && leadingDots);
    } else {
      leadingDots = false;
    }
  }
  // Cleaning never invents a segment: each one is in the input.
  for (std::string_view seg : segments) {
    FUZZ_CHECK(path.find(seg) != std::string_view::npos);
  }
}

void CheckRouterClean(std::string_view path) {
  std::string clean = cribwell::router::CleanPathKeepingTrailingSlash(path);
  FUZZ_CHECK(clean.starts_with('/'));
  FUZZ_CHECK(cribwell::router::IsCleanPath(clean));
  FUZZ_CHECK(cribwell::router::CleanPathKeepingTrailingSlash(clean) == clean);
  FUZZ_CHECK(cribwell::router::IsCleanPath(path) == (clean == path));
  // Climbing above the root is impossible: no ".." segment survives.
  for (std::string_view seg : Segments(std::string_view(clean).substr(1))) {
    FUZZ_CHECK(seg != ".." && seg != ".");
  }
  if (clean.size() > 1) FUZZ_CHECK(clean.ends_with('/') == path.ends_with('/'));
}

void CheckSegments(std::string_view raw) {
  std::string decoded = cribwell::router::DecodeSegment(raw);
  FUZZ_CHECK(cribwell::router::SegmentEquals(raw, decoded));
  FUZZ_CHECK(decoded.size() <= raw.size());
  // A "%" that does not start an escape stands for itself, so a strictly
  // decodable segment decodes the same either way.
  std::string strict;
  if (cribwell::fuzz::StrictPercentDecode(raw, strict)) FUZZ_CHECK(strict == decoded);
  // Any bytes, fully escaped, decode back to themselves.
  std::string encoded = cribwell::fuzz::PercentEncode(raw);
  FUZZ_CHECK(cribwell::router::DecodeSegment(encoded) == raw);
  FUZZ_CHECK(cribwell::router::SegmentEquals(encoded, raw));
  if (!raw.empty()) {
    FUZZ_CHECK(!cribwell::router::SegmentEquals(encoded, raw.substr(1)));
    FUZZ_CHECK(!cribwell::router::SegmentEquals(encoded + "x", raw));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckBaseClean(input);
  CheckRouterClean(input);
  CheckSegments(input);
  return 0;
}
