#include "server/artifact_id.h"

#include "base/utf8.h"

namespace cribwell {

namespace {
constexpr int kMaxCharacters = 128;
}

bool validID(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  int characters = 0;
  while (!id.empty()) {
    if (++characters > kMaxCharacters) return false;
    unsigned char first = static_cast<unsigned char>(id.front());
    if (first < 0x20 || first == 0x7F || first == '/') return false;
    // A byte that begins no well-formed sequence is a character of its own
    // (it reads as U+FFFD, which the rule allows). Multi-byte characters are
    // never "/" or a control character.
    std::size_t length = Utf8SequenceLength(id);
    id.remove_prefix(length == 0 ? 1 : length);
  }
  return true;
}

}  // namespace cribwell
