#include "router/query.h"

#include <algorithm>

#include "base/percent.h"

namespace cribwell::router {

namespace {

// Decodes one query component into out; false on a malformed escape.
bool DecodeComponent(std::string_view s, std::string& out) {
  return PercentDecode(s, out, {.plusIsSpace = true});
}

}  // namespace

Query Query::Parse(std::string_view raw) {
  Query query;
  if (raw.empty()) return query;
  std::size_t ampersands = static_cast<std::size_t>(std::count(raw.begin(), raw.end(), '&'));
  if (ampersands >= kMaxQueryPieces) return query;
  query.pairs_.reserve(ampersands + 1);

  std::size_t start = 0;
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
    QueryPair& pair = query.pairs_.emplace_back();
    if (!DecodeComponent(key, pair.key) || !DecodeComponent(value, pair.value)) {
      query.pairs_.pop_back();
    }
  }
  return query;
}

std::size_t Query::Count(std::string_view key) const {
  return static_cast<std::size_t>(
      std::count_if(pairs_.begin(), pairs_.end(), [&](const QueryPair& p) { return p.key == key; }));
}

const std::string* Query::First(std::string_view key) const {
  for (const QueryPair& p : pairs_) {
    if (p.key == key) return &p.value;
  }
  return nullptr;
}


}  // namespace cribwell::router
