// Parsing one request. Beast's HTTP/1.x parser reads the syntax and calls
// back with each part it finds; RequestParser keeps those parts the way
// this server reads them: the request line, the fields in one flat record
// per request, and body bytes written straight into the room its reader
// gives.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/field.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "httpd/fields.h"

namespace cribwell::httpd {

// The header fields of one received request, in the order received. The
// parser tags each field whose name it knows; lookups by tag walk the few
// fields a request has. Fields are added only while the header is parsed:
// once it is complete the storage never changes again, so the views that
// Get and ForEach give stay valid for as long as the header lives. A
// chunked body's trailer fields are never added.
class ReceivedHeader final : public ReceivedFields {
 public:
  ReceivedHeader() = default;
  ReceivedHeader(const ReceivedHeader&) = delete;
  ReceivedHeader& operator=(const ReceivedHeader&) = delete;
  ~ReceivedHeader() override;

  // The longest name or value the header keeps: 65533 bytes.
  static constexpr std::size_t kMaxPartBytes = 65533;

  // Appends a field; its value loses the spaces and tabs around it. Gives
  // false, and keeps nothing, when the name or the value is too long. Only
  // while the header is being parsed: views already given out of it would
  // move.
  bool Add(boost::beast::http::field name, std::string_view nameText, std::string_view value);

  // The value of the first field called name, compared without regard to
  // case; nothing if there is none.
  std::optional<std::string_view> Get(std::string_view name) const override;

  // Calls f with the value of each field tagged name, in the order received.
  template <class F>
  void ForEach(boost::beast::http::field name, F f) const {
    for (const Entry& e : entries_) {
      if (e.name == name) f(Text(e.valueAt, e.valueSize));
    }
  }

  // How many fields are tagged name.
  std::size_t Count(boost::beast::http::field name) const;

 private:
  // Offsets into text_, which may move while fields are added.
  struct Entry {
    boost::beast::http::field name;
    std::uint32_t nameAt, valueAt;
    std::uint16_t nameSize, valueSize;
  };

  // Room for fields that a finished header left behind on this thread.
  struct Spare {
    std::vector<Entry> entries;
    std::string text;
  };
  static Spare& ThreadSpare();
  void TakeSpareRoom();

  std::string_view Text(std::uint32_t at, std::uint16_t size) const {
    return std::string_view(text_).substr(at, size);
  }

  std::vector<Entry> entries_;
  std::string text_;  // every name and value, one after another
};

// Parses one request; make a new one for each request on a connection.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // Where the parser puts body bytes: it fills from data on and moves data
  // and size along. With no room left it stops with http::error::need_buffer.
  struct BodyRoom {
    char* data = nullptr;
    std::size_t size = 0;
  };

  // The request line, as received; valid once the header is parsed. The
  // method and target may be moved out.
  std::string& Method() { return method_; }
  std::string& Target() { return target_; }
  unsigned Version() const { return version_; }

  const ReceivedHeader& Header() const { return header_; }
  BodyRoom& Body() { return body_; }

  // The most bytes the request line and the header fields may take
  // together. Beast's own limit holds for the request line and for the
  // fields not consumed yet, each on its own, and it consumes whole fields
  // as they arrive; Put charges all of them against this one limit.
  void LimitHeader(std::uint32_t bytes);

  // Beast's put, with the header's bytes counted against LimitHeader.
  std::size_t Put(boost::asio::const_buffer bytes, boost::system::error_code& ec);

 private:
  void on_request_impl(boost::beast::http::verb method, boost::beast::string_view methodText,
                       boost::beast::string_view target, int version,
                       boost::system::error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int,
                        boost::system::error_code&) override {}
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameText,
                     boost::beast::string_view value, boost::system::error_code& ec) override;
  void on_header_impl(boost::system::error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::system::error_code& ec) override {
    ec = {};
  }
  std::size_t on_body_impl(boost::beast::string_view bytes,
                           boost::system::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::system::error_code& ec) override {
    ec = {};
  }
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view bytes,
                                 boost::system::error_code& ec) override {
    return on_body_impl(bytes, ec);
  }
  void on_finish_impl(boost::system::error_code& ec) override { ec = {}; }

  // Sets Beast's limit to what is left of LimitHeader's once the bytes
  // consumed so far and pending more are counted.
  void ChargeHeader(std::size_t pending);

  std::string method_;
  std::string target_;
  unsigned version_ = 0;
  ReceivedHeader header_;
  BodyRoom body_;
  std::uint32_t headerLimit_ = 8192;  // Beast's own default
  std::uint64_t headerUsed_ = 0;      // consumed by earlier calls to Put
};

}  // namespace cribwell::httpd
