// UTF-8 decoding (base/utf8) against a decoder written from the Unicode
// definition, and the artifact id rule (server/artifact_id) that builds on it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/path.h"
#include "base/utf8.h"
#include "fuzz/check.h"
#include "server/artifact_id.h"

namespace {

// The length of the well-formed sequence at the start of s, or 0: decodes
// the code point and then asks whether it is the shortest form, outside
// the surrogates and at most U+10FFFF.
std::size_t ReferenceSequenceLength(std::string_view s, char32_t* codePoint = nullptr) {
  if (s.empty()) return 0;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  std::size_t length;
  char32_t cp;
  if (b(0) < 0x80) {
    length = 1, cp = b(0);
  } else if ((b(0) & 0xE0) == 0xC0) {
    length = 2, cp = b(0) & 0x1F;
  } else if ((b(0) & 0xF0) == 0xE0) {
    length = 3, cp = b(0) & 0x0F;
  } else if ((b(0) & 0xF8) == 0xF0) {
    length = 4, cp = b(0) & 0x07;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  static constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kShortest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  if (codePoint) *codePoint = cp;
  return length;
}

// The id rule, stated on the decoded characters.
bool ReferenceValidID(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  std::size_t characters = 0;
  while (!id.empty()) {
    char32_t cp = 0xFFFD;
    std::size_t length = ReferenceSequenceLength(id, &cp);
    if (length == 0) length = 1, cp = 0xFFFD;
    if (cp == '/' || cp < 0x20 || cp == 0x7F) return false;
    ++characters;
    id.remove_prefix(length);
  }
  return characters <= 128;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (std::size_t i = 0; i < input.size(); ++i) {
    std::string_view rest = input.substr(i);
    std::size_t length = cribwell::Utf8SequenceLength(rest);
    FUZZ_CHECK(length == ReferenceSequenceLength(rest));
    // A sequence is well-formed by itself: what follows it does not matter.
    if (length > 0) FUZZ_CHECK(cribwell::Utf8SequenceLength(rest.substr(0, length)) == length);
  }
  FUZZ_CHECK(cribwell::Utf8SequenceLength({}) == 0);

  bool valid = cribwell::validID(input);
  FUZZ_CHECK(valid == ReferenceValidID(input));
  if (valid) {
    // An id names a file directly inside the storage directory.
    std::string joined = cribwell::CleanPathWithoutTrailingSlash("/srv/content/" + std::string(input));
    FUZZ_CHECK(joined == "/srv/content/" + std::string(input));
    FUZZ_CHECK(input.find('\0') == std::string_view::npos);
  }
  return 0;
}
