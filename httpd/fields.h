// Header fields: the ones a handler reads from a request, and the ones it
// sets on its answer. Field names compare without regard to ASCII case.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cribwell::httpd {

// Whether two field names are the same name. Inline: an answer's header
// asks it a dozen times, mostly of names that differ in length.
inline bool SameFieldName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    // Bytes that differ only in bit 0x20 are one letter in two cases.
    char lower = static_cast<char>(a[i] | 0x20);
    if (lower != static_cast<char>(b[i] | 0x20) || lower < 'a' || lower > 'z') return false;
  }
  return true;
}

// The header fields of a received request, read where the parser keeps
// them. Values are as received, without surrounding spaces.
class ReceivedFields {
 public:
  virtual ~ReceivedFields() = default;

  // The value of the first field called name; nothing if there is none.
  //
  // Lifetime: the view stays valid, and its bytes unchanged, for as long as
  // the request lives (until the handler's coroutine has returned),
  // whatever is read of the body meanwhile: the fields are complete and
  // never change once the handler has the request. A handler that keeps a
  // value beyond that copies it.
  virtual std::optional<std::string_view> Get(std::string_view name) const = 0;
};

// Header fields to send, in the order they were set.
class Fields {
 public:
  struct Field {
    std::string name;  // spelt as given to Set
    std::string value;
  };

  // Replaces all fields called name by one with value, placed last. Spaces
  // and tabs around value are dropped. A name or value over 65533 bytes
  // throws std::length_error: such a field cannot be sent.
  void Set(std::string_view name, std::string_view value);

  // Removes all fields called name.
  void Erase(std::string_view name);

  // The value of the field called name; nothing if there is none.
  std::optional<std::string_view> Get(std::string_view name) const;

  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace cribwell::httpd
