// The server's ResponseWriter: buffers the start of the body to choose the
// framing, writes the status line and header, and sends body bytes and
// files to the client.
#pragma once

#include <optional>
#include <string>

#include "httpd/body_reader.h"
#include "httpd/connection_set.h"
#include "httpd/io.h"
#include "httpd/response_writer.h"

namespace cribwell::httpd {

// Bytes of body held back before the header is sent; a body that ends
// within them gets a Content-Length.
inline constexpr std::size_t kResponseBufferBytes = 2048;

// A file up to this size is read and sent with its header in one write;
// a larger one follows its header by sendfile.
inline constexpr std::size_t kCopyFileBytes = 64 * 1024;

class Response final : public ResponseWriter {
 public:
  // keepAlive: the request allows another request on the connection.
  // headerSent is set once the status line and header have gone out.
  Response(tcp::socket& socket, const Request& request, bool keepAlive, const BodyReader& body,
           const ConnectionSet& conns, bool& headerSent);

  Fields& Header() override { return header_; }
  void WriteHeader(unsigned status) override;
  asio::awaitable<Result<void>> Write(std::string_view data) override;
  asio::awaitable<Result<std::int64_t>> SendFile(int fd, std::int64_t offset,
                                                 std::int64_t count) override;

  // Completes the response after the handler returned: sends the header if
  // it has not gone out, what is still buffered, and the end of the body.
  // Without a suspension when that needs no waiting: nothing is left to
  // send, or the socket takes the whole rest at once, as it usually does a
  // small answer. False when Finish must still be awaited for the rest.
  bool FinishNow();

  // Sends what FinishNow left: the part of the answer the socket did not
  // take, or the last chunk of a chunked body. Only after FinishNow gave
  // false.
  asio::awaitable<void> Finish();

  // The connection may serve another request: the answer announced no
  // close, was sent whole and nothing failed.
  bool Reusable() const { return !close_ && !error_; }

  // A write to the client failed.
  bool Failed() const { return error_.has_value(); }

 private:
  void Commit(unsigned status);
  std::string HeaderBlock(bool final);
  asio::awaitable<Result<void>> Send(std::string_view header, std::string_view body);
  // Sends data whole; with more set, the kernel holds a last partial
  // segment back for the bytes that follow (MSG_MORE).
  asio::awaitable<Result<void>> SendMore(std::string_view data, bool more);
  // SendFile for a small file whose header has not gone out: one read, and
  // header and body sent together at once. Nothing when the socket did not
  // take it all (or the body is chunked): unsent_ then holds the rest, for
  // SendRest.
  std::optional<Result<std::int64_t>> SendSmallFileNow(int fd, std::int64_t offset,
                                                       std::int64_t count);
  // Sends unsent_ and ends a SendFile of count bytes.
  asio::awaitable<Result<std::int64_t>> SendRest(std::int64_t count);
  // The answer's one send that does not wait, of header and body together
  // (body not chunked); whole: they are the entire answer. What the socket
  // does not take is copied to unsent_; a send that fails sets error_.
  void SendFirstNow(std::string header, std::string_view body, bool whole);
  // Sets body to what buffer_ holds (which it empties) followed by count
  // bytes of fd from offset, for a small file's body. A read that fails or
  // ends early leaves what it read and sets readError.
  void ReadSmallFile(int fd, std::int64_t offset, std::int64_t count, std::string& body,
                     std::optional<Error>& readError);
  Result<void> Broken(const boost::system::error_code& ec);
  // Marks the connection for closing when the body fell short of its
  // announced length or the request's body was not read to its end.
  void CloseIfIncomplete();

  tcp::socket& socket_;
  const Request& request_;
  bool keepAlive_;
  const BodyReader& body_;
  const ConnectionSet& conns_;
  bool head_;

  Fields header_;
  unsigned status_ = 0;
  std::optional<std::int64_t> declaredLength_;  // Content-Length set by the handler
  std::int64_t written_ = 0;                    // body bytes taken from the handler
  std::string buffer_;
  std::string unsent_;  // of an answer's first send (SendFirstNow), what the socket did not take
  bool& headerSent_;
  bool chunked_ = false;
  bool close_ = false;
  bool triedReady_ = false;  // the one send that does not wait has been made
  std::optional<Error> error_;
};

}  // namespace cribwell::httpd
