// The artifact id rule. An id becomes a file name in the storage
// directory, so this rule is what keeps uploads inside it.
#pragma once

#include <string_view>

namespace cribwell {

// True when id has 1 to 128 characters of its UTF-8 decoding (a byte that
// begins no well-formed sequence counts as one character), none of them
// "/", U+0000 to U+001F or U+007F, and is neither "." nor "..". Ids are
// compared byte for byte; nothing is folded or normalised.
bool validID(std::string_view id);

}  // namespace cribwell
