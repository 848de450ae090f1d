#include "base/percent.h"

namespace cribwell {

bool PercentDecode(std::string_view s, std::string& out, PercentDecoding how) {
  out.clear();
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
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
