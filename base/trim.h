// White space around the elements of header values and lists.
#pragma once

#include <string_view>

namespace cribwell {

// s without the spaces, tabs, carriage returns and line feeds at its ends.
constexpr std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace cribwell
