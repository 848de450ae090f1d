// The header fields a handler sets on its answer, and those it reads from
// a request.
#include "httpd/fields.h"

#include <gtest/gtest.h>

#include <boost/beast/http/fields.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include "httpd/request_reader.h"

namespace cribwell::httpd {
namespace {

// The fields as "Name: value" lines, in order.
std::vector<std::string> Lines(const Fields& fields) {
  std::vector<std::string> lines;
  for (const Fields::Field& f : fields) lines.push_back(f.name + ": " + f.value);
  return lines;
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

TEST(ParsedFields, FirstValueOfANameInAnyCase) {
  // Well-known names and others take different ways through the lookup.
  boost::beast::http::fields received;
  received.insert("content-TYPE", "text/plain");
  received.insert("X-Custom", "1");
  received.insert("Content-Type", "application/json");
  received.insert("x-custom", "2");
  ParsedFields fields(received);
  EXPECT_EQ(fields.Get("Content-Type"), "text/plain");
  EXPECT_EQ(fields.Get("CONTENT-type"), "text/plain");
  EXPECT_EQ(fields.Get("x-CUSTOM"), "1");
  EXPECT_EQ(fields.Get("Accept"), std::nullopt);
  EXPECT_EQ(fields.Get("X-Missing"), std::nullopt);
}

}  // namespace
}  // namespace cribwell::httpd
