// Hexadecimal digits, as in percent-escapes and JSON's "\u00XX".
#pragma once

#include <string>
#include <string_view>

namespace cribwell {

inline constexpr std::string_view kLowerHexDigits = "0123456789abcdef";
inline constexpr std::string_view kUpperHexDigits = "0123456789ABCDEF";

// The value of hexadecimal digit c, or -1.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the two digits of b, high one first, from digits (one of the
// tables above).
inline void AppendHexByte(std::string& out, unsigned char b, std::string_view digits) {
  out.push_back(digits[b >> 4]);
  out.push_back(digits[b & 0xF]);
}

}  // namespace cribwell
