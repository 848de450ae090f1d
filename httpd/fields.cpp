#include "httpd/fields.h"

#include <stdexcept>

#include "base/trim.h"

namespace cribwell::httpd {

namespace {

// The longest name or value a field may have. A longer one is refused
// rather than sent: the handler that builds it (say, a redirect to an
// enormous target) fails, and the connection closes without an answer.
constexpr std::size_t kMaxPartBytes = 65535 - 2;

}  // namespace

void Fields::Set(std::string_view name, std::string_view value) {
  if (name.size() > kMaxPartBytes) throw std::length_error("field name too large");
  if (value.size() > kMaxPartBytes) throw std::length_error("field value too large");
  Erase(name);
  // A response has a handful of fields: room for them at once, not growth
  // by doubling.
  if (fields_.capacity() == 0) fields_.reserve(8);
  fields_.push_back({std::string(name), std::string(TrimSpaceAndTab(value))});
}

void Fields::Erase(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return SameFieldName(f.name, name); });
}

std::optional<std::string_view> Fields::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (SameFieldName(f.name, name)) return f.value;
  }
  return std::nullopt;
}

}  // namespace cribwell::httpd
