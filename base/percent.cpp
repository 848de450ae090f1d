#include "base/percent.h"

namespace cribwell {

bool PercentDecode(std::string_view s, std::string& out, PercentDecoding how) {
  out.clear();
  out.reserve(s.size());
  const std::string_view special = how.plusIsSpace ? "%+" : "%";
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Runs that need no decoding, the usual case, go in whole.
    std::size_t plain = s.find_first_of(special, i);
    if (plain == std::string_view::npos) plain = s.size();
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
