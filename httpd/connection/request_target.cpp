#include "httpd/connection/request_target.h"

#include <cctype>

#include "base/percent.h"

namespace cribwell::httpd {
namespace {

// "scheme://authority" at the front of target: gives what follows it.
bool StripSchemeAndAuthority(std::string_view& target) {
  std::size_t colon = target.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = target[i];
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  target.remove_prefix(colon + 3);
  std::size_t end = target.find_first_of("/?");
  target.remove_prefix(end == std::string_view::npos ? target.size() : end);
  return true;
}

}  // namespace

bool ParseTarget(std::string_view target, Request& request) {
  if (target.empty()) return false;
  if (target.front() != '/' && !StripSchemeAndAuthority(target)) return false;
  std::size_t question = target.find('?');
  std::string_view path = target.substr(0, question);
  request.rawQuery = question == std::string_view::npos ? "" : std::string(target.substr(question + 1));
  request.rawPath = std::string(path);
  return PercentDecode(path, request.path);
}

}  // namespace cribwell::httpd
