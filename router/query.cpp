/*
 * Splits a raw query into pieces and decodes them, either into a list of all pairs or into the
 * count and first value of one key. Parse and Lookup share one walk over the pieces and one limit
 * on ampersands, so both drop the same ones. Count and First scan the pairs that Parse kept.
 */
#include "router/query.h"

#include <algorithm>

#include "base/percent.h"

namespace cribwell::router {

namespace {

// Decodes one query component into out; false on a malformed escape.
bool DecodeComponent(std::string_view s, std::string& out) {
  return PercentDecode(s, out, {.plusIsSpace = true});
}

std::size_t Ampersands(std::string_view raw) {
  return static_cast<std::size_t>(std::count(raw.begin(), raw.end(), '&'));
}

// Calls take(key, value) with the raw key and value of each piece of raw
// that is not dropped for its shape (empty, or containing ";").
template <class Take>
void ForEachPiece(std::string_view raw, Take take) {
  std::size_t start = 0;
  // After "a=1" start becomes 4, past the size of 3, and the loop ends. After "a=1&" start equals
  // the size, giving one last empty piece, which is dropped.
  while (start <= raw.size()) {
    std::size_t end = raw.find('&', start);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view piece = raw.substr(start, end - start);
    start = end + 1;
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    std::string_view key = piece;
    std::string_view value;
    if (std::size_t eq = piece.find('='); eq != std::string_view::npos) {
      key = piece.substr(0, eq);
      value = piece.substr(eq + 1);
    }
    take(key, value);
  }
}

}  // namespace

Query Query::Parse(std::string_view raw) {
  Query query;
  if (raw.empty()) return query;
  std::size_t ampersands = Ampersands(raw);
  // 9999 ampersands make 10000 pieces, the most that are still parsed.
  if (ampersands >= kMaxQueryPieces) return query;
  query.pairs_.reserve(ampersands + 1);
  ForEachPiece(raw, [&](std::string_view key, std::string_view value) {
    // Decoded in place; a bad escape in either half takes the whole pair out again.
    QueryPair& pair = query.pairs_.emplace_back();
    if (!DecodeComponent(key, pair.key) || !DecodeComponent(value, pair.value)) {
      query.pairs_.pop_back();
    }
  });
  return query;
}

Query::Values Query::Lookup(std::string_view raw, std::string_view key) {
  Values found;
  if (raw.empty() || Ampersands(raw) >= kMaxQueryPieces) return found;
  std::string decodedKey;
  std::string value;
  ForEachPiece(raw, [&](std::string_view rawKey, std::string_view rawValue) {
    // A key without escapes or "+" is its own decoding.
    if (rawKey.find_first_of("%+") == std::string_view::npos) {
      if (rawKey != key) return;
    } else if (!DecodeComponent(rawKey, decodedKey) || decodedKey != key) {
      return;
    }
    // Later matches are decoded too, though only the first is kept: a malformed value must not be
    // counted.
    if (!DecodeComponent(rawValue, value)) return;
    if (found.count++ == 0) found.first = value;
  });
  return found;
}

std::size_t Query::Count(std::string_view key) const {
  return static_cast<std::size_t>(
      std::count_if(pairs_.begin(), pairs_.end(), [&](const QueryPair& p) { return p.key == key; }));
}

// The pointer refers into pairs_, so it must not outlive this Query.
const std::string* Query::First(std::string_view key) const {
  for (const QueryPair& p : pairs_) {
    if (p.key == key) return &p.value;
  }
  return nullptr;
}


}  // namespace cribwell::router
