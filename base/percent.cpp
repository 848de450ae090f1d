#include "base/percent.h"

namespace cribwell {

bool PercentDecode(std::string_view s, std::string& out, PercentDecoding how) {
  out.clear();
  out.reserve(s.size());
  auto special = [&](char c) { return c == '%' || (how.plusIsSpace && c == '+'); };
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Runs that need no decoding, the usual case, go in whole. (A plain
    // loop: find_first_of searches the set once per byte.)
    std::size_t plain = i;
    while (plain < s.size() && !special(s[plain])) ++plain;
    out.append(s.substr(i, plain - i));
    i = plain;
    if (i == s.size()) break;
    char c = s[i];
    if (c == '%') {
      int b = EscapedByteAt(s, i);
      if (b >= 0) {
        out.push_back(static_cast<char>(b));
        i += 2;
        continue;
      }
      if (!how.keepBadEscapes) return false;
    }
    out.push_back(how.plusIsSpace && c == '+' ? ' ' : c);
  }
  return true;
}

}  // namespace cribwell
