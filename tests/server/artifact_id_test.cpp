/*
 * Runs a table of ids through validID. An accepted id has 1 to 128 characters, is neither "." nor
 * "..", and holds no slash, no ASCII control character and no DEL.
 */
#include "server/artifact_id.h"

#include <gtest/gtest.h>

#include <string>

namespace cribwell {
namespace {

std::string Repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(ValidID, Rule) {
  struct Case {
    // An owning string with a length can hold a zero byte, as in the "a\0b" row, which gives its
    // size of 3 explicitly.
    std::string id;
    bool valid;
  };
  // The long rows tell characters from bytes: 128 four-byte characters take 512 bytes and pass,
  // while 127 two-byte characters plus "ab" take only 256 bytes but make 129 characters and fail.
  const Case cases[] = {
      {"", false},
      {".", false},
      {"..", false},
      {"...", true},
      {".a", true},
      {"a.", true},
      {"build-42.tgz", true},
      {Repeat("a", 128), true},
      {Repeat("a", 129), false},
      {Repeat("\xF0\x9F\x93\xA6", 128), true},  // 128 four-byte characters
      {Repeat("\xF0\x9F\x93\xA6", 129), false},
      {Repeat("\xC3\xA9", 127) + "ab", false},   // 129 characters, 256 bytes
      {Repeat("\xFF", 128), true},  // each stray byte is one character
      {Repeat("\xFF", 129), false},
      {"a/b", false},
      {"/", false},
      {"a\tb", false},
      {"a\n", false},
      {std::string("a\0b", 3), false},
      {"a\x7F", false},
      {"a\x1F", false},
      {"a b", true},
      {"a\\b", true},
      {"a\"b", true},
      {"\xFF", true},
      {"\xC2\x80", true},  // U+0080 is allowed
      {"\xE2\x80\xA8", true},
      {"%2F", true},
      {"~*?<>&", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validID(c.id), c.valid) << "id of " << c.id.size() << " bytes: " << c.id;
  }
}

}  // namespace
}  // namespace cribwell
