// The server's ResponseWriter: holds the start of the body to choose the
// framing, then sends the status line and header with the first body bytes
// and the rest of the body as the framing says.
#pragma once

#include <optional>
#include <string>

#include "httpd/connection/body_reader.h"
#include "httpd/connection/connection_set.h"
#include "httpd/connection/response_framing.h"
#include "httpd/response_writer.h"
#include "httpd/connection/sender.h"

namespace cribwell::httpd {

// Bytes of body held back before the header is sent; a body that ends
// within them gets a Content-Length.
inline constexpr std::size_t kResponseBufferBytes = 2048;

// A file up to this size is read and sent with its header in one write;
// a larger one follows its header by sendfile.
inline constexpr std::size_t kCopyFileBytes = 64 * 1024;

class Response final : public ResponseWriter {
 public:
  // keepAlive: the request allows another request on the connection. The
  // answer's bytes go through sender; body learns when a "100 Continue" it
  // has not sent is no longer wanted.
  Response(Sender& sender, const Request& request, bool keepAlive, BodyReader& body,
           const ConnectionSet& conns);

  Fields& Header() override { return header_; }
  void WriteHeader(unsigned status) override;
  asio::awaitable<Result<void>> Write(std::string_view data) override;
  asio::awaitable<Result<std::int64_t>> SendFile(int fd, std::int64_t offset,
                                                 std::int64_t count) override;

  // Completes the answer after the handler returned: sends the header if
  // it has not gone out, what is still held, and the end of the body; all
  // but the CloseTail. Without a suspension when that needs no waiting:
  // nothing is left to send, or the socket takes the whole rest at once, as
  // it usually does a small answer. False when Finish must still be awaited
  // for the rest.
  bool FinishNow();

  // Sends what FinishNow left: the part of the answer the socket did not
  // take, or the last chunk of a chunked body. Only after FinishNow gave
  // false.
  asio::awaitable<void> Finish();

  // On a connection that closes after the answer, an answer that was whole
  // before any of it was sent is not sent by the Response: these are its
  // bytes, for the connection to send as it closes. Nothing else is sent
  // after them. Empty for any other answer.
  std::string_view CloseTail() const { return tail_; }

  // The connection may serve another request: the answer announced no
  // close, was sent whole and nothing failed. After Finish.
  bool Reusable() const;

  // A write to the client failed, or the body could not be sent whole.
  bool Failed() const { return error_.has_value(); }

 private:
  void Commit(unsigned status);
  // Whether the handler may send body bytes now: not after a failure, nor
  // for a status without a body. Commits the status.
  Result<void> MayWrite();
  // Counts count more body bytes; fails if they go beyond the declared
  // Content-Length.
  Result<void> Count(std::int64_t count);
  // Decides the framing from the answer so far (wholeBody as in
  // FramingFacts) and gives the header block. Once per answer.
  std::string StartAnswer(std::optional<std::size_t> wholeBody);
  // SendFile for a small file whose header has not gone out: one read, and
  // header and body sent together at once, or kept as the CloseTail.
  // Nothing when the socket did not take it all: Flush sends the rest.
  std::optional<Result<void>> SendSmallFileNow(int fd, std::int64_t offset, std::int64_t count);
  // Sets body to what buffer_ holds (which it empties) followed by count
  // bytes of fd from offset, for a small file's body. A read that fails or
  // ends early leaves what it read, and gives the error.
  std::optional<Error> ReadSmallFile(int fd, std::int64_t offset, std::int64_t count,
                                     std::string& body);
  // Keeps the failure of a send: the answer cannot be completed.
  void Note(const Result<void>& sent);

  Sender& sender_;
  const Request& request_;
  bool keepAlive_;
  BodyReader& body_;
  const ConnectionSet& conns_;

  Fields header_;
  unsigned status_ = 0;
  std::optional<std::int64_t> declaredLength_;  // Content-Length set by the handler
  std::int64_t written_ = 0;                    // body bytes taken from the handler
  std::string buffer_;                          // body bytes held until the header goes
  std::optional<Framing> framing_;              // decided when the header goes
  std::string tail_;                            // see CloseTail
  std::optional<Error> error_;
};

}  // namespace cribwell::httpd
