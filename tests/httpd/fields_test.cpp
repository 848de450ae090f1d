// The header fields a handler sets on its answer, and those it reads from
// a request.
#include "httpd/fields.h"

#include <gtest/gtest.h>

#include <boost/beast/http/error.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "httpd/connection/request_parser.h"

namespace cribwell::httpd {
namespace {

// The fields as "Name: value" lines, in order.
std::vector<std::string> Lines(const Fields& fields) {
  std::vector<std::string> lines;
  for (const Fields::Field& f : fields) lines.push_back(f.name + ": " + f.value);
  return lines;
}

// Only ASCII letters match across case: other bytes that differ in bit
// 0x20 alone ("@" and "`", "[" and "{") are different names.
TEST(Fields, NamesCompareWithoutCaseForLettersOnly) {
  struct Case {
    std::string_view a, b;
    bool same;
  } cases[] = {
      {"Content-Length", "content-LENGTH", true}, {"", "", true},
      {"Date", "Data", false},                   {"ab", "abc", false},
      {"X@", "X`", false},                       {"[", "{", false},
      {"Z", "z", true},                           {"\xc3", "\xe3", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameFieldName(c.a, c.b), c.same) << c.a << " " << c.b;
    EXPECT_EQ(SameFieldName(c.b, c.a), c.same) << c.b << " " << c.a;
  }
}

TEST(Fields, SetReplacesEveryFieldOfTheNameInAnyCaseAndGoesLast) {
  Fields fields;
  fields.Set("Content-Type", "text/plain");
  fields.Set("X-Custom-name", "a");
  fields.Set("Allow", "GET");
  fields.Set("content-type", "image/png");
  EXPECT_EQ(Lines(fields),
            (std::vector<std::string>{"X-Custom-name: a", "Allow: GET", "content-type: image/png"}));
  EXPECT_EQ(fields.Get("CONTENT-TYPE"), "image/png");
  EXPECT_EQ(fields.Get("x-custom-NAME"), "a");
  EXPECT_EQ(fields.Get("Content-Length"), std::nullopt);
}

TEST(Fields, EraseRemovesTheNameInAnyCaseOnly) {
  Fields fields;
  fields.Set("Content-Length", "3");
  fields.Set("Content-Type", "text/plain");
  fields.Erase("CONTENT-length");
  fields.Erase("Location");  // absent: nothing happens
  EXPECT_EQ(Lines(fields), (std::vector<std::string>{"Content-Type: text/plain"}));
}

TEST(Fields, ValuesLoseSurroundingSpacesAndTabsOnly) {
  Fields fields;
  fields.Set("A", " \t x \t y\t ");
  fields.Set("B", "   ");
  EXPECT_EQ(fields.Get("A"), "x \t y");
  EXPECT_EQ(fields.Get("B"), "");
}

TEST(Fields, RefusesNamesAndValuesTooLongToSend) {
  Fields fields;
  fields.Set(std::string(65533, 'n'), std::string(65533, 'v'));
  EXPECT_THROW(fields.Set(std::string(65534, 'n'), "v"), std::length_error);
  EXPECT_THROW(fields.Set("Location", std::string(65534, 'v')), std::length_error);
  EXPECT_EQ(fields.Get("Location"), std::nullopt);
  EXPECT_EQ(std::distance(fields.begin(), fields.end()), 1);
}

TEST(ReceivedHeader, FirstValueOfANameInAnyCase) {
  // Well-known names and others take different ways through the lookup.
  using boost::beast::http::field;
  ReceivedHeader received;
  received.Add(field::content_type, "content-TYPE", " text/plain\t");
  received.Add(field::unknown, "X-Custom", "1");
  received.Add(field::content_type, "Content-Type", "application/json");
  received.Add(field::unknown, "x-custom", "2");
  EXPECT_EQ(received.Get("Content-Type"), "text/plain");
  EXPECT_EQ(received.Get("CONTENT-type"), "text/plain");
  EXPECT_EQ(received.Get("x-CUSTOM"), "1");
  EXPECT_EQ(received.Get("Accept"), std::nullopt);
  EXPECT_EQ(received.Get("X-Missing"), std::nullopt);
  EXPECT_EQ(received.Count(field::content_type), 2u);
  std::vector<std::string_view> values;
  received.ForEach(field::content_type, [&](std::string_view v) { values.push_back(v); });
  EXPECT_EQ(values, (std::vector<std::string_view>{"text/plain", "application/json"}));
}

TEST(ReceivedHeader, KeepsNoNameOrValueOver65533Bytes) {
  using boost::beast::http::field;
  ReceivedHeader received;
  EXPECT_TRUE(received.Add(field::unknown, std::string(65533, 'n'), std::string(65533, 'v')));
  EXPECT_FALSE(received.Add(field::unknown, std::string(65534, 'n'), "v"));
  EXPECT_FALSE(received.Add(field::unknown, "X-Big", std::string(65534, 'v')));
  EXPECT_EQ(received.Get(std::string(65533, 'N'))->size(), 65533u);
  EXPECT_EQ(received.Get("X-Big"), std::nullopt);
}

// Feeds header to a parser limited to limit bytes, in pieces of piece
// bytes as a socket might deliver them; gives the parser's last error.
boost::system::error_code ParseHeader(const std::string& header, std::uint32_t limit,
                                      std::size_t piece) {
  RequestParser parser;
  parser.LimitHeader(limit);
  std::string pending;
  boost::system::error_code ec;
  for (std::size_t at = 0; at < header.size() && !parser.is_header_done(); at += piece) {
    pending += header.substr(at, piece);
    pending.erase(0, parser.Put(boost::asio::buffer(pending), ec));
    if (ec && ec != boost::beast::http::error::need_more) return ec;
  }
  return ec;
}

TEST(RequestParser, HeaderLimitCountsTheRequestLineAndAllFieldsTogether) {
  // 60 bytes of request line, 54 of fields and the empty line.
  const std::string header = "GET /" + std::string(44, 't') + " HTTP/1.1\r\n" +
                             "Host: a\r\nX-One: " + std::string(20, 'v') + "\r\nX-Two: 12345\r\n\r\n";
  ASSERT_EQ(header.size(), 114u);
  for (std::size_t piece : {std::size_t{4}, std::size_t{30}, header.size()}) {
    EXPECT_FALSE(ParseHeader(header, 114, piece)) << piece;
    EXPECT_EQ(ParseHeader(header, 100, piece), boost::beast::http::error::header_limit) << piece;
    EXPECT_EQ(ParseHeader(header, 70, piece), boost::beast::http::error::header_limit) << piece;
  }
}

}  // namespace
}  // namespace cribwell::httpd
