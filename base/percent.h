// Percent-escapes ("%XX") in URLs: making them and reading them back.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/hex.h"

namespace cribwell {

// Appends the escape of b: "%" and two upper-case digits.
inline void AppendPercentEscape(std::string& out, unsigned char b) {
  out.push_back('%');
  AppendHexByte(out, b, kUpperHexDigits);
}

// The byte that s[i] stands for when an escape starts there ("%" and two
// hexadecimal digits), or -1.
constexpr int EscapedByteAt(std::string_view s, std::size_t i) {
  if (s[i] != '%' || i + 2 >= s.size()) return -1;
  int high = HexValue(s[i + 1]), low = HexValue(s[i + 2]);
  if (high < 0 || low < 0) return -1;
  return high * 16 + low;
}

// How the parts of a URL differ in decoding.
struct PercentDecoding {
  bool plusIsSpace = false;      // a "+" stands for a space (query components)
  bool keepBadEscapes = false;  // a "%" not followed by two hexadecimal digits
                                // stands for itself instead of failing
};

// Decodes every escape of s into out (replacing what it held). False, with
// out unspecified, at a "%" not followed by two hexadecimal digits unless
// how.keepBadEscapes.
bool PercentDecode(std::string_view s, std::string& out, PercentDecoding how = {});

}  // namespace cribwell
