// The request target and its query: how a target splits into path and
// query, and how a query decodes into pairs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/percent.h"
#include "httpd/request.h"
#include "httpd/connection/request_target.h"
#include "router/query.h"

namespace {

using cribwell::fuzz::PercentEncode;
using cribwell::fuzz::StrictPercentDecode;
using cribwell::router::Query;
using cribwell::router::QueryPair;

void CheckTarget(std::string_view target) {
  cribwell::httpd::Request request;
  bool parsed = cribwell::httpd::ParseTarget(target, request);
  if (target.empty()) {
    FUZZ_CHECK(!parsed);
    return;
  }
  if (target.front() != '/') {
    // Absolute form: what follows the authority must be what was parsed.
    if (!parsed) return;
    FUZZ_CHECK(target.find("://") != std::string_view::npos);
    FUZZ_CHECK(target.ends_with(request.rawPath + "?" + request.rawQuery) ||
               (request.rawQuery.empty() && target.ends_with(request.rawPath)));
  } else {
    // Origin form: the target is rawPath, then "?" and rawQuery if it has one.
    std::size_t question = target.find('?');
    FUZZ_CHECK(request.rawPath == target.substr(0, question));
    FUZZ_CHECK(request.rawQuery ==
               (question == std::string_view::npos ? "" : target.substr(question + 1)));
    std::string decoded;
    FUZZ_CHECK(parsed == StrictPercentDecode(request.rawPath, decoded));
  }
  if (!parsed) return;
  std::string decoded;
  FUZZ_CHECK(StrictPercentDecode(request.rawPath, decoded));
  FUZZ_CHECK(request.path == decoded);

  // The decoded path, encoded again, parses back to itself.
  cribwell::httpd::Request again;
  std::string encoded = PercentEncode(request.path, "/-._~");
  if (encoded.empty() || encoded.front() != '/') encoded.insert(0, "/");
  FUZZ_CHECK(cribwell::httpd::ParseTarget(encoded, again));
  FUZZ_CHECK(again.path == (request.path.starts_with('/') ? request.path : "/" + request.path));
  FUZZ_CHECK(again.rawQuery.empty());
}

void CheckQuery(std::string_view raw) {
  Query query = Query::Parse(raw);
  const auto& pairs = query.pairs();
  std::size_t pieces = 1;
  for (char c : raw) pieces += c == '&';
  FUZZ_CHECK(pairs.size() <= pieces);
  if (pieces > cribwell::router::kMaxQueryPieces) FUZZ_CHECK(pairs.empty());

  // The lookups agree with the list of pairs.
  for (const QueryPair& pair : pairs) {
    std::size_t count = 0;
    const std::string* firstValue = nullptr;
    for (const QueryPair& other : pairs) {
      if (other.key != pair.key) continue;
      if (count++ == 0) firstValue = &other.value;
    }
    FUZZ_CHECK(query.Count(pair.key) == count);
    const std::string* first = query.First(pair.key);
    FUZZ_CHECK(first != nullptr && *first == *firstValue);
    Query::Values looked = Query::Lookup(raw, pair.key);
    FUZZ_CHECK(looked.count == count && looked.first == *firstValue);
  }
  Query::Values id = Query::Lookup(raw, "id");
  const std::string* firstId = query.First("id");
  FUZZ_CHECK(id.count == query.Count("id"));
  FUZZ_CHECK(id.first == (firstId ? *firstId : ""));

  // Encoding the pairs again and parsing that gives the same pairs: nothing
  // decoded can be read differently when it is sent back escaped.
  std::string reencoded;
  for (const QueryPair& pair : pairs) {
    if (!reencoded.empty()) reencoded.push_back('&');
    reencoded += PercentEncode(pair.key, "-._~") + "=" + PercentEncode(pair.value, "-._~");
  }
  Query reparsed = Query::Parse(reencoded);
  const auto& again = reparsed.pairs();
  FUZZ_CHECK(again.size() == pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    FUZZ_CHECK(again[i].key == pairs[i].key && again[i].value == pairs[i].value);
  }

  // A piece with nothing to decode comes out as it went in.
  if (raw.find_first_of("%+&;") == std::string_view::npos && !raw.empty()) {
    FUZZ_CHECK(pairs.size() == 1);
    std::size_t eq = raw.find('=');
    FUZZ_CHECK(pairs[0].key == raw.substr(0, eq));
    FUZZ_CHECK(pairs[0].value == (eq == std::string_view::npos ? "" : raw.substr(eq + 1)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckTarget(input);
  CheckQuery(input);
  cribwell::httpd::Request request;
  if (cribwell::httpd::ParseTarget(input, request)) CheckQuery(request.rawQuery);
  return 0;
}
