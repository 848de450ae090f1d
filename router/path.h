// Request paths as the router sees them: percent-encoded, cleaned, and
// compared segment by segment after decoding.
#pragma once

#include <string>
#include <string_view>

namespace cribwell::router {

// The canonical form of a percent-encoded path: "" becomes "/", a missing
// leading "/" is added, repeated slashes, "." and ".." are resolved (".."
// never climbs above the root) and a trailing "/" is kept. Escapes are left
// as they are, so "%2e%2e" is an ordinary segment.
std::string CleanPathKeepingTrailingSlash(std::string_view path);

// Whether CleanPathKeepingTrailingSlash(path) == path, without building
// anything.
bool IsCleanPath(std::string_view path);

// Whether the percent-encoded segment raw decodes to decoded. A "%" that is
// not followed by two hexadecimal digits stands for itself.
bool SegmentEquals(std::string_view raw, std::string_view decoded);

// Decodes every "%XX" of s; a "%" without two hexadecimal digits after it
// stays as it is.
std::string DecodeSegment(std::string_view s);

}  // namespace cribwell::router
