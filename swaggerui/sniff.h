// Content-type detection for content without a known extension, by the
// WHATWG MIME Sniffing Standard's rules for an unknown type.
#pragma once

#include <string_view>

namespace cribwell::swaggerui {

// The bytes that SniffContentType looks at, at most.
inline constexpr std::size_t kSniffLength = 512;

// A media type for data judged by its first kSniffLength bytes: HTML, XML,
// PDF and PostScript signatures, byte order marks, images, audio and video,
// archives; otherwise "text/plain; charset=utf-8" when no binary byte
// occurs, else "application/octet-stream". Text types carry
// "; charset=utf-8" (or the charset of their byte order mark).
std::string_view SniffContentType(std::string_view data);

}  // namespace cribwell::swaggerui
