// How an answer is framed: from what is known of the request and of the
// answer when its header goes out, how the body's end shows, whether the
// connection stays open, and what the header must say for that. A pure
// decision, made once per answer; nothing here sends or changes anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace cribwell::httpd {

// How far the request's body has been read when the answer's header goes.
enum class RequestBody {
  kRead,              // to its end, or the request had none
  kUnread,            // not to its end: the next request cannot be found
  kAwaitingContinue,  // not begun, and the client waits for "100 Continue"
};

struct FramingFacts {
  // The request.
  bool head = false;      // HEAD: the answer's header without its body
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  bool keepAlive = true;  // the request allows another on the connection
  RequestBody requestBody = RequestBody::kRead;
  // The server.
  bool shuttingDown = false;
  // The answer, as the handler has made it so far.
  unsigned status = 200;
  std::optional<std::int64_t> declaredLength = std::nullopt;  // the handler's Content-Length
  bool closeAsked = false;                     // the handler's Connection field lists "close"
  // The size of the whole body once the handler has returned with all of
  // it held (the header then goes out last); nothing while the handler
  // still writes, when the header goes with the first bytes that do not
  // fit the buffer, or ahead of a file.
  std::optional<std::size_t> wholeBody = std::nullopt;
};

// How the client finds the end of the body.
enum class BodyEnd {
  kNoBody,    // the status has none (1xx, 204, 304)
  kLength,    // Content-Length: the handler's, or the server's own (addedLength)
  kChunked,   // Transfer-Encoding: chunked
  kUntilClose,  // the end of the connection: HTTP/1.0 without a known length
  kUnstated,  // nothing tells it: a HEAD answer on HTTP/1.1 of unknown length
};

// What becomes of the Connection field.
enum class ConnectionField {
  kAsSet,      // the handler's, if it set one
  kClose,      // "Connection: close" in place of the handler's
  kKeepAlive,  // "Connection: keep-alive" in place of the handler's
  kOmitted,    // none is sent
};

struct Framing {
  BodyEnd end = BodyEnd::kLength;
  // The Content-Length the server adds: the whole body was held.
  std::optional<std::size_t> addedLength = std::nullopt;
  // The handler's Content-Length field is left out of the header.
  bool dropLength = false;
  // Body bytes go to the client: not for HEAD, nor for a status without a
  // body.
  bool sendBody = true;
  // The connection closes after the answer.
  bool close = false;
  ConnectionField connection = ConnectionField::kAsSet;
  // A "100 Continue" not sent by now never is: the client that waits for
  // it reads this answer instead, and the unread body closes the
  // connection.
  bool withdrawContinue = false;

  bool operator==(const Framing&) const = default;
};

Framing DecideFraming(const FramingFacts& facts);

// Whether an answer with this status may have a body: all but 1xx, 204
// and 304.
bool StatusHasBody(unsigned status);

}  // namespace cribwell::httpd
