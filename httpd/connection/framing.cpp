#include "httpd/connection/framing.h"

#include <strings.h>

#include "base/trim.h"
#include "httpd/connection/raw_answers.h"

namespace cribwell::httpd {

namespace http = boost::beast::http;

namespace {

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Calls f with each non-empty member of the comma-separated lists of every
// field named name, in order; stops early when f gives false.
template <class F>
void ForEachListMember(const ReceivedHeader& header, http::field name, F f) {
  bool stopped = false;
  header.ForEach(name, [&](std::string_view list) {
    while (!stopped) {
      std::size_t comma = list.find(',');
      std::string_view member = TrimSpace(list.substr(0, comma));
      if (!member.empty() && !f(member)) stopped = true;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  });
}

enum class Codings { kNone, kChunked, kUnframed, kUnsupported };

Codings TransferCodings(const ReceivedHeader& header) {
  if (header.Count(http::field::transfer_encoding) == 0) return Codings::kNone;
  bool chunkedLast = false;
  int chunked = 0;
  bool other = false;
  ForEachListMember(header, http::field::transfer_encoding, [&](std::string_view member) {
    // A coding may carry parameters ("gzip;level=1"); its name comes first.
    std::string_view name = TrimSpace(member.substr(0, member.find(';')));
    chunkedLast = EqualsNoCase(name, "chunked");
    if (chunkedLast) ++chunked;
    else other = true;
    return true;
  });
  if (!chunkedLast || chunked > 1) return Codings::kUnframed;
  return other ? Codings::kUnsupported : Codings::kChunked;
}

bool UnsupportedExpectation(const ReceivedHeader& header) {
  bool unsupported = false;
  ForEachListMember(header, http::field::expect, [&](std::string_view member) {
    unsupported = !EqualsNoCase(member, "100-continue");
    return !unsupported;
  });
  return unsupported;
}

}  // namespace

bool ExpectsContinue(const ReceivedHeader& header, unsigned version) {
  bool expects = false;
  ForEachListMember(header, http::field::expect, [&](std::string_view) {
    expects = true;
    return false;
  });
  return version >= 11 && expects;
}

std::optional<std::string_view> RejectFraming(const ReceivedHeader& header, unsigned version) {
  switch (TransferCodings(header)) {
    case Codings::kUnframed:
      return kBadRequest;
    case Codings::kUnsupported:
      return kNotImplemented;
    case Codings::kNone:
    case Codings::kChunked:
      break;
  }
  if (version == 11 && header.Count(http::field::host) != 1) return kBadRequest;
  if (UnsupportedExpectation(header)) return kExpectationFailed;
  return std::nullopt;
}

}  // namespace cribwell::httpd
