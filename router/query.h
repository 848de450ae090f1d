// Query strings of request URLs, parsed once into their decoded pairs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace cribwell::router {

struct QueryPair {
  std::string key;
  std::string value;
};

// A parsed query: a map from key to its values, kept as the list of pairs
// in the order they appear, so the values of one key keep their order.
// Keys are compared byte for byte ("ID" is not "id").
class Query {
 public:
  Query() = default;

  // Parses raw (the query without its "?"):
  //  - 10000 or more "&" (more than 10000 pieces): nothing is parsed;
  //  - the pieces between "&" that are empty or contain ";" are dropped;
  //  - a piece splits at its first "=" into key and value (no "=": an
  //    empty value);
  //  - in both, "+" is a space and "%XX" the byte XX; a "%" without two
  //    hexadecimal digits after it drops the whole piece.
  // Dropped pieces are not reported.
  static Query Parse(std::string_view raw);

  // How many values key has.
  std::size_t Count(std::string_view key) const;
  // The first value of key, or null when it has none.
  const std::string* First(std::string_view key) const;

  const std::vector<QueryPair>& pairs() const { return pairs_; }

  // The values of one key in raw, as Parse(raw) would give them: how many
  // there are, and the first one (empty when there is none). Builds none
  // of the other pairs, so a handler that reads one parameter does not pay
  // for the rest of the query.
  struct Values {
    std::size_t count = 0;
    std::string first;
  };
  static Values Lookup(std::string_view raw, std::string_view key);

 private:
  std::vector<QueryPair> pairs_;
};

// More "&" than this many minus one makes a query count as empty.
inline constexpr std::size_t kMaxQueryPieces = 10000;

}  // namespace cribwell::router
