#include "httpd/connection/request_parser.h"

#include <strings.h>

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <cstring>

#include "base/trim.h"

namespace cribwell::httpd {

namespace http = boost::beast::http;

namespace {

// Room for the fields of a typical client's request at once: their number,
// and their names and values together.
constexpr std::size_t kFirstTextBytes = 256;
constexpr std::size_t kFirstFields = 12;

// Each event loop thread keeps the room of the last header it was done
// with for the next one, so that a request costs no allocation for its
// fields. A header that grew large gives its room back instead.
constexpr std::size_t kMaxKeptTextBytes = 4096;
constexpr std::size_t kMaxKeptFields = 64;

}  // namespace

bool ReceivedHeader::Add(http::field name, std::string_view nameText, std::string_view value) {
  if (nameText.size() > kMaxPartBytes || value.size() > kMaxPartBytes) return false;
  value = TrimSpaceAndTab(value);
  if (entries_.capacity() == 0) TakeSpareRoom();
  Entry e{name, static_cast<std::uint32_t>(text_.size()),
          static_cast<std::uint32_t>(text_.size() + nameText.size()),
          static_cast<std::uint16_t>(nameText.size()), static_cast<std::uint16_t>(value.size())};
  text_.append(nameText).append(value);
  entries_.push_back(e);
  return true;
}

ReceivedHeader::~ReceivedHeader() {
  Spare& spare = ThreadSpare();
  if (spare.entries.capacity() == 0 && entries_.capacity() <= kMaxKeptFields &&
      text_.capacity() <= kMaxKeptTextBytes) {
    entries_.clear();
    text_.clear();
    spare.entries.swap(entries_);
    spare.text.swap(text_);
  }
}

ReceivedHeader::Spare& ReceivedHeader::ThreadSpare() {
  thread_local Spare spare;
  return spare;
}

void ReceivedHeader::TakeSpareRoom() {
  Spare& spare = ThreadSpare();
  if (spare.entries.capacity() > 0) {
    entries_.swap(spare.entries);
    text_.swap(spare.text);
    return;
  }
  entries_.reserve(kFirstFields);
  text_.reserve(kFirstTextBytes);
}

std::optional<std::string_view> ReceivedHeader::Get(std::string_view name) const {
  // A request has a handful of fields, each tagged with its well-known
  // name by the parser: comparing tags costs less than comparing text.
  if (http::field known = http::string_to_field(name); known != http::field::unknown) {
    for (const Entry& e : entries_) {
      if (e.name == known) return Text(e.valueAt, e.valueSize);
    }
    return std::nullopt;
  }
  for (const Entry& e : entries_) {
    std::string_view text = Text(e.nameAt, e.nameSize);
    if (text.size() == name.size() && strncasecmp(text.data(), name.data(), name.size()) == 0) {
      return Text(e.valueAt, e.valueSize);
    }
  }
  return std::nullopt;
}

std::size_t ReceivedHeader::Count(http::field name) const {
  std::size_t n = 0;
  for (const Entry& e : entries_) n += e.name == name;
  return n;
}

void RequestParser::on_request_impl(http::verb, boost::beast::string_view methodText,
                                    boost::beast::string_view target, int version,
                                    boost::system::error_code& ec) {
  method_.assign(methodText.data(), methodText.size());
  target_.assign(target.data(), target.size());
  version_ = static_cast<unsigned>(version);
  // The fields that follow in the same call to put are held to what the
  // request line left of the limit ("METHOD SP target SP HTTP/x.y CRLF").
  ChargeHeader(methodText.size() + target.size() + 12);
  ec = {};
}

void RequestParser::on_field_impl(http::field name, boost::beast::string_view nameText,
                                  boost::beast::string_view value, boost::system::error_code& ec) {
  // The limit on the whole header block allows a single name or value
  // larger than the header keeps; such a request is answered as one whose
  // header is too large.
  if (!is_header_done()) {
    if (!header_.Add(name, nameText, value)) ec = http::error::header_limit;
    return;
  }
  // A chunked body's trailer fields are held to the same limits and then
  // dropped: nothing here reads them, and adding them would grow the
  // header's storage while the handler holds views into it.
  if (nameText.size() > ReceivedHeader::kMaxPartBytes ||
      value.size() > ReceivedHeader::kMaxPartBytes) {
    ec = http::error::header_limit;
  }
}

std::size_t RequestParser::on_body_impl(boost::beast::string_view bytes,
                                        boost::system::error_code& ec) {
  if (body_.data == nullptr) {
    ec = http::error::need_buffer;
    return 0;
  }
  std::size_t n = std::min(bytes.size(), body_.size);
  std::memcpy(body_.data, bytes.data(), n);
  body_.data += n;
  body_.size -= n;
  ec = n == bytes.size() ? boost::system::error_code{} : http::error::need_buffer;
  return n;
}

void RequestParser::LimitHeader(std::uint32_t bytes) {
  headerLimit_ = bytes;
  ChargeHeader(0);
}

void RequestParser::ChargeHeader(std::size_t pending) {
  std::uint64_t spent = headerUsed_ + pending;
  header_limit(spent >= headerLimit_ ? 0 : static_cast<std::uint32_t>(headerLimit_ - spent));
}

std::size_t RequestParser::Put(boost::asio::const_buffer bytes, boost::system::error_code& ec) {
  std::size_t used = put(bytes, ec);
  if (used > 0 && !is_header_done()) {
    headerUsed_ += used;
    ChargeHeader(0);
  }
  return used;
}

}  // namespace cribwell::httpd
