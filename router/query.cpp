#include "router/query.h"

#include <algorithm>

#include "base/hex.h"

namespace cribwell::router {

namespace {

// Decodes one query component into out; false on a malformed escape.
bool DecodeComponent(std::string_view s, std::string& out) {
  if (s.find_first_of("%+") == std::string_view::npos) {
    out.assign(s);
    return true;
  }
  out.clear();
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= s.size()) return false;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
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

std::vector<std::string_view> Query::Values(std::string_view key) const {
  std::vector<std::string_view> values;
  for (const QueryPair& p : pairs_) {
    if (p.key == key) values.push_back(p.value);
  }
  return values;
}

}  // namespace cribwell::router
