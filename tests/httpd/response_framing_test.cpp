// How an answer is framed, from what is known of its request and of the
// answer when the header goes out.
#include "httpd/connection/response_framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cribwell::httpd {
namespace {

std::string Describe(const Framing& f) {
  static const char* const kEnds[] = {"no body", "length", "chunked", "close", "unstated"};
  static const char* const kFields[] = {"as set", "close", "keep-alive", "omitted"};
  return std::string(kEnds[static_cast<int>(f.end)]) +
         (f.addedLength ? " added " + std::to_string(*f.addedLength) : "") +
         (f.dropLength ? ", drop length" : "") + (f.sendBody ? ", body" : ", no body") +
         (f.close ? ", close" : ", keep") + ", connection " +
         kFields[static_cast<int>(f.connection)] + (f.withdrawContinue ? ", withdraw" : "");
}

TEST(ResponseFraming, DecidesFromRequestAndAnswer) {
  using enum BodyEnd;
  using enum ConnectionField;
  using enum RequestBody;
  struct Case {
    const char* name;
    FramingFacts facts;
    Framing want;
  };
  const std::vector<Case> cases = {
      // How the body ends.
      {"declared length", {.declaredLength = 5}, {.end = kLength}},
      {"declared length wins over the held body",
       {.declaredLength = 5, .wholeBody = 3},
       {.end = kLength}},
      {"whole body held", {.wholeBody = 5}, {.end = kLength, .addedLength = 5, .dropLength = true}},
      {"no body at all", {.wholeBody = 0}, {.end = kLength, .addedLength = 0, .dropLength = true}},
      {"body still growing", {}, {.end = kChunked}},
      {"HTTP/1.0, growing",
       {.version = 10, .keepAlive = false},
       {.end = kUntilClose, .close = true, .connection = kOmitted}},
      {"HTTP/1.0 keep-alive, whole body held",
       {.version = 10, .wholeBody = 5},
       {.end = kLength, .addedLength = 5, .dropLength = true, .connection = kKeepAlive}},
      {"HTTP/1.0 keep-alive, growing",
       {.version = 10},
       {.end = kUntilClose, .close = true, .connection = kOmitted}},
      // HEAD: the same header, no body bytes.
      {"HEAD, declared length", {.head = true, .declaredLength = 5}, {.end = kLength, .sendBody = false}},
      {"HEAD, body written and held",
       {.head = true, .wholeBody = 5},
       {.end = kLength, .addedLength = 5, .dropLength = true, .sendBody = false}},
      {"HEAD, nothing written", {.head = true, .wholeBody = 0}, {.end = kUnstated, .sendBody = false}},
      {"HEAD, growing", {.head = true}, {.end = kUnstated, .sendBody = false}},
      {"HEAD on HTTP/1.0 keep-alive, nothing written",
       {.head = true, .version = 10, .wholeBody = 0},
       {.end = kUntilClose, .sendBody = false, .close = true, .connection = kOmitted}},
      // Statuses without a body.
      {"204", {.status = 204, .declaredLength = 5}, {.end = kNoBody, .dropLength = true, .sendBody = false}},
      {"304 keeps the length of what GET would send",
       {.status = 304, .declaredLength = 5},
       {.end = kNoBody, .sendBody = false}},
      {"1xx", {.status = 103, .wholeBody = 0}, {.end = kNoBody, .dropLength = true, .sendBody = false}},
      // What closes the connection.
      {"client asks to close",
       {.keepAlive = false, .wholeBody = 5},
       {.end = kLength, .addedLength = 5, .dropLength = true, .close = true, .connection = kClose}},
      {"handler asks to close",
       {.declaredLength = 5, .closeAsked = true},
       {.end = kLength, .close = true, .connection = kClose}},
      {"handler asks to close on HTTP/1.0",
       {.version = 10, .declaredLength = 5, .closeAsked = true},
       {.end = kLength, .close = true, .connection = kOmitted}},
      {"server shutting down",
       {.shuttingDown = true, .declaredLength = 5},
       {.end = kLength, .close = true, .connection = kClose}},
      {"request body unread",
       {.requestBody = kUnread, .declaredLength = 5},
       {.end = kLength, .close = true, .connection = kClose}},
      {"answer before the body the client holds back for 100 Continue",
       {.requestBody = kAwaitingContinue, .status = 400, .wholeBody = 3},
       {.end = kLength,
        .addedLength = 3,
        .dropLength = true,
        .close = true,
        .connection = kClose,
        .withdrawContinue = true}},
  };
  for (const Case& c : cases) {
    Framing got = DecideFraming(c.facts);
    EXPECT_EQ(got, c.want) << c.name << ": got " << Describe(got) << ", want " << Describe(c.want);
  }
}

}  // namespace
}  // namespace cribwell::httpd
