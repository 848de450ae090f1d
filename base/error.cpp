/*
 * Builds error texts that end in the system's reason for an errno value; the two message builders
 * differ only in the names they put before it.
 */
#include "base/error.h"

#include <cctype>
#include <cstring>

namespace cribwell {

std::string SystemReason(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  std::string reason = strerror_r(err, buf, sizeof buf);
  // The inner cast is needed because tolower is undefined for negative char values other than EOF.
  for (char& c : reason) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return reason;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(SystemReason(err));
  return Error{std::move(text)};
}

Error LinkError(std::string_view op, std::string_view from, std::string_view to,
                int err) {
  std::string text;
  text.append(op).append(" ").append(from).append(" ").append(to).append(": ");
  text.append(SystemReason(err));
  return Error{std::move(text)};
}

}  // namespace cribwell
