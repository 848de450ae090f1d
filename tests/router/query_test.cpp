/*
 * Checks the two ways of reading a raw query string: a full parse that keeps the accepted pairs in
 * order, and a lookup of one key straight from the raw text. One table feeds both, so a change to
 * one that the other does not share shows up as a mismatch. Pieces with a semicolon or a broken
 * escape are dropped while their neighbours survive.
 */
#include "router/query.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace cribwell::router {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs Parsed(std::string_view raw) {
  Pairs out;
  Query query = Query::Parse(raw);
  // Key and value are copied into strings of their own, so the result stays usable once the local
  // query is gone.
  for (const QueryPair& p : query.pairs()) out.emplace_back(p.key, p.value);
  return out;
}

struct Case {
  std::string_view raw;
  Pairs want;
};

const std::vector<Case>& ParseCases() {
  static const std::vector<Case> cases = {
      {"", {}},
      {"id=a", {{"id", "a"}}},
      {"id", {{"id", ""}}},
      {"id=", {{"id", ""}}},
      {"=a", {{"", "a"}}},
      {"id=a=b", {{"id", "a=b"}}},
      {"id=a&id=b", {{"id", "a"}, {"id", "b"}}},
      {"&&id=a&", {{"id", "a"}}},
      {"ID=a&Id=b", {{"ID", "a"}, {"Id", "b"}}},
      {"id=a;b", {}},
      {"x=1;y=2&id=a", {{"id", "a"}}},
      {";", {}},
      {"id=%zz", {}},
      {"id=%4", {}},
      {"id=a%", {}},
      {"i%zd=a&id=b", {{"id", "b"}}},
      {"id=a+b", {{"id", "a b"}}},
      {"id=a%2Bb", {{"id", "a+b"}}},
      {"id=a%2fb", {{"id", "a/b"}}},
      {"i%64=%00%ff", {{"id", std::string("\0\xff", 2)}}},
      {"a+b%20c=d", {{"a b c", "d"}}},
      {"id=\xc3\xa9", {{"id", "\xc3\xa9"}}},
  };
  return cases;
}

TEST(Query, ParseTable) {
  for (const Case& c : ParseCases()) EXPECT_EQ(Parsed(c.raw), c.want) << "raw: " << c.raw;
}

// Looking one key up gives what the full parse gives for it, for the keys
// present and for one that is absent or dropped.
TEST(Query, LookupAgreesWithParse) {
  for (const Case& c : ParseCases()) {
    Query parsed = Query::Parse(c.raw);
    // "x" has its only piece dropped in "x=1;y=2&id=a", so both ways must count 0 there; "a b c"
    // is the decoded form of "a+b%20c".
    std::vector<std::string> keys = {"id", "x", "a b c"};
    for (const auto& [key, value] : c.want) keys.push_back(key);
    for (const std::string& key : keys) {
      Query::Values looked = Query::Lookup(c.raw, key);
      EXPECT_EQ(looked.count, parsed.Count(key)) << "raw: " << c.raw << " key: " << key;
      const std::string* first = parsed.First(key);
      // An absent key is a null pointer from First but an empty string from Lookup; only the count
      // tells it from a key with an empty value.
      EXPECT_EQ(looked.first, first ? *first : "") << "raw: " << c.raw << " key: " << key;
    }
  }
}

TEST(Query, TooManyPiecesParsesNothing) {
  // Empty pieces count towards the limit. With kMaxQueryPieces ampersands there is one piece too
  // many and even "id=a" is lost; with one ampersand fewer the number of pieces equals the limit
  // and it is found.
  std::string atLimit = "id=a" + std::string(kMaxQueryPieces, '&');
  EXPECT_TRUE(Query::Parse(atLimit).pairs().empty());
  EXPECT_EQ(Query::Lookup(atLimit, "id").count, 0u);
  std::string belowLimit = "id=a" + std::string(kMaxQueryPieces - 1, '&');
  EXPECT_EQ(Parsed(belowLimit), (Pairs{{"id", "a"}}));
  EXPECT_EQ(Query::Lookup(belowLimit, "id").first, "a");
}

TEST(Query, LookupKeepsOrder) {
  Query q = Query::Parse("id=b&x=1&id=a&id=");
  EXPECT_EQ(q.Count("id"), 3u);
  EXPECT_EQ(q.Count("ID"), 0u);
  ASSERT_NE(q.First("id"), nullptr);
  EXPECT_EQ(*q.First("id"), "b");
  EXPECT_EQ(q.First("y"), nullptr);
}

}  // namespace
}  // namespace cribwell::router
