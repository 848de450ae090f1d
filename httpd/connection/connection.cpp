#include "httpd/connection/connection.h"

#include <sys/socket.h>

#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <exception>
#include <memory>
#include <vector>

#include "httpd/connection/body_reader.h"
#include "httpd/connection/framing.h"
#include "httpd/connection/raw_answers.h"
#include "httpd/connection/request_reader.h"
#include "httpd/connection/request_target.h"
#include "httpd/connection/response.h"
#include "httpd/connection/sender.h"
#include "httpd/server.h"
#include "logging/log.h"

namespace cribwell::httpd {

namespace http = boost::beast::http;
using namespace std::chrono_literals;

namespace {

// The most a closing connection reads and drops, and for how long, so that
// the client sees the answer rather than a reset caused by unread bytes.
constexpr std::size_t kLingerBytes = 1 << 20;
constexpr auto kLingerTime = 1s;

// The client stopped sending or the connection broke: nothing to answer.
bool ClientGone(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message ||
         ec.category() != boost::beast::http::make_error_code(http::error::bad_method).category();
}

// Ends the sending side, then reads and drops what the client still sends
// for a bounded time.
asio::awaitable<void> Linger(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer timer(socket.get_executor());
  timer.expires_after(kLingerTime);
  // The expiry may already be queued when the reading ends; the flag keeps
  // it from touching a socket that is gone by then.
  auto reading = std::make_shared<bool>(true);
  timer.async_wait([&socket, reading](boost::system::error_code waitEc) {
    if (!waitEc && *reading) {
      boost::system::error_code ignored;
      socket.cancel(ignored);
    }
  });
  std::vector<char> sink(64 * 1024);
  std::size_t total = 0;
  while (total < kLingerBytes) {
    auto [readEc, n] = co_await socket.async_read_some(asio::buffer(sink), kNoThrow);
    if (readEc) break;
    total += n;
  }
  *reading = false;
  timer.cancel();
}

asio::awaitable<void> WriteRawAndLinger(tcp::socket& socket, std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), kNoThrow);
  if (!ec) co_await Linger(socket);
}

std::string RemoteAddress(const tcp::socket& socket) {
  boost::system::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return "unknown";
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// The server's own answer to OPTIONS "*": no body, and a small request body
// is read and dropped so the connection stays usable.
asio::awaitable<void> AnswerServerOptions(Response& w, BodyReader& body) {
  w.Header().Set("Content-Length", "0");
  char sink[4096];
  std::size_t total = 0;
  while (total < sizeof sink) {
    auto n = co_await body.Read(std::span(sink + total, sizeof sink - total));
    if (!n || *n == 0) break;
    total += *n;
  }
  co_return;
}

}  // namespace

namespace {

// Answers the request whose header parser has read, and tells whether the
// connection can carry another. Its own coroutine, so that the request's
// state lives only while it is answered: an idle connection keeps no more
// than its buffer and the parser waiting for the next header.
asio::awaitable<bool> Answer(tcp::socket& socket, const Handler& handler, ConnectionSet& conns,
                             boost::beast::flat_buffer& buffer, RequestParser& parser) {
  Request request;
  request.method = std::move(parser.Method());
  request.target = std::move(parser.Target());
  request.version = parser.Version();
  request.header = &parser.Header();
  bool asterisk = request.target == "*";
  bool preface = request.method == "PRI" && asterisk && request.version == 20;
  if (request.version / 10 != 1 && !preface) {
    co_await WriteRawAndLinger(socket, kBadVersion);
    co_return false;
  }
  if (!asterisk && !ParseTarget(request.target, request)) {
    co_await WriteRawAndLinger(socket, kBadRequest);
    co_return false;
  }
  if (auto rejected = RejectFraming(parser.Header(), request.version)) {
    co_await WriteRawAndLinger(socket, *rejected);
    co_return false;
  }

  BodyReader body(socket, buffer, parser);
  request.body = &body;
  Sender sender(socket);
  Response w(sender, request, parser.keep_alive(), body, conns);

  bool crashed = false;
  {
    ConnectionSet::Handling handling(conns);
    if (asterisk && request.method == "OPTIONS") {
      co_await AnswerServerOptions(w, body);
    } else if (asterisk) {
      if (request.version >= 11) w.Header().Set("Connection", "close");
      w.WriteHeader(400);
    } else {
      try {
        co_await handler(w, request);
      } catch (const std::exception& e) {
        crashed = true;
        logging::PrintText("http: panic serving " + RemoteAddress(socket) + ": " + e.what() + "\n");
      } catch (...) {
        crashed = true;
        logging::PrintText("http: panic serving " + RemoteAddress(socket) + ": unknown exception\n");
      }
    }
  }
  if (!crashed) {
    if (!w.FinishNow()) co_await w.Finish();
    if (w.Reusable() && body.Finished()) co_return true;
  }

  // The connection closes after this answer. An answer that was whole
  // before any of it went out has waited for this (CloseTail): it goes now,
  // marked as more to come, and the shutdown that follows without a wait
  // (in Linger, or as the connection ends) sends it in one segment with the
  // FIN, rather than in a segment of its own and then the FIN: a connection
  // per request takes fewer segments and wake-ups on both sides.
  if (w.Failed()) co_return false;
  std::array<asio::const_buffer, 1> tail{asio::buffer(w.CloseTail())};
  std::optional<Result<void>> sent = sender.SendNow(tail, MSG_MORE);
  if (!sent) sent = co_await sender.Flush();
  if (*sent && !crashed && !body.Finished()) {
    body.StopBulkReads();  // lingering drops whatever arrives
    co_await Linger(socket);
  }
  co_return false;
}

// Serves requests one after another until the connection cannot be reused.
asio::awaitable<void> Serve(tcp::socket& socket, const Handler& handler, ConnectionSet& conns,
                            const void* id) {
  boost::beast::flat_buffer buffer;
  TakeArrived(socket, buffer);
  for (;;) {
    RequestParser parser;
    parser.LimitHeader(static_cast<std::uint32_t>(kMaxHeaderBytes));
    parser.body_limit(boost::none);
    // Parsed here rather than in a coroutine of its own: an idle
    // connection then keeps one frame less while it waits.
    boost::system::error_code ec;
    while (!ec && !parser.is_header_done()) ec = co_await ParseSome(socket, buffer, parser);
    if (ec == http::error::header_limit) {
      co_await WriteRawAndLinger(socket, kHeaderTooLarge);
      break;
    }
    if (ec) {
      if (!ClientGone(ec)) co_await WriteRawAndLinger(socket, kBadRequest);
      break;
    }
    if (!conns.Enter(id, ConnectionSet::State::Active)) break;
    bool reusable = co_await Answer(socket, handler, conns, buffer, parser);
    if (!reusable) break;
    if (!conns.Enter(id, ConnectionSet::State::Idle)) break;
  }
}

}  // namespace

asio::awaitable<void> ServeConnection(tcp::socket socket, const Handler& handler,
                                      ConnectionSet& conns) {
  const void* id = &socket;
  if (!conns.Add(id, socket.native_handle())) {
    boost::system::error_code ec;
    socket.close(ec);
    co_return;
  }
  // Whatever a connection runs into ends that connection only.
  try {
    co_await Serve(socket, handler, conns, id);
  } catch (const std::exception& e) {
    logging::PrintText("http: connection from " + RemoteAddress(socket) + " failed: " + e.what() + "\n");
  } catch (...) {
    logging::PrintText("http: connection from " + RemoteAddress(socket) + " failed: unknown exception\n");
  }
  // The shutdown sends the FIN before the close, and with it what the last
  // answer sent as more to come (see Answer). Closing a socket that still
  // holds bytes the client sent and nobody read resets the connection, and
  // a reset that comes first throws away the answer the client has not read
  // yet.
  conns.Remove(id, [&] {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  });
}

}  // namespace cribwell::httpd
