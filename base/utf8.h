// UTF-8 decoding by the strict rules: shortest form, no surrogates, at most
// U+10FFFF.
#pragma once

#include <cstddef>
#include <string_view>

namespace cribwell {

// The length (1 to 4) of the well-formed UTF-8 sequence at the start of s,
// or 0 if none begins there (s empty, a stray continuation byte, a truncated,
// overlong or surrogate sequence, or one beyond U+10FFFF).
std::size_t Utf8SequenceLength(std::string_view s);

}  // namespace cribwell
