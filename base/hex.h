// Hexadecimal digits, as in percent-escapes.
#pragma once

namespace cribwell {

// The value of hexadecimal digit c, or -1.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace cribwell
