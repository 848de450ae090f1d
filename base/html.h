// Escaping text for HTML pages the service writes itself (redirect bodies,
// directory listings).
#pragma once

#include <string>
#include <string_view>

namespace cribwell {

// s with & < > " ' replaced by character references.
inline std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace cribwell
