// One client connection end to end: the fuzzer's bytes are what a client
// sends over a loopback TCP connection to the real connection loop, which
// serves them with the service's route table over a temporary storage
// directory. The process must survive every input, the connection must
// end, and what comes back must begin with a well-formed answer. An upload
// that the server acknowledged, and that no later request of the input can
// have replaced, must then download as exactly the bytes and the content
// type that were sent.
#include <stdlib.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "httpd/connection/connection.h"
#include "httpd/connection/connection_set.h"
#include "main/routes.h"
#include "main/service_store.h"
#include "store/store.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Uploads accumulate over a run; every so many inputs the stored files are
// removed (the index then finds them gone, which reads as not found).
constexpr std::size_t kInputsBetweenCleanups = 2000;

struct Service;
Service& TheService();

struct Service {
  Service() {
    char pattern[] = "/tmp/cribwell-fuzz-XXXXXX";
    FUZZ_CHECK(mkdtemp(pattern) != nullptr);
    dir = pattern;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(TheService().dir, ignored);
    });
    store = cribwell::NewServiceStore(dir);
    handler = cribwell::BuildRoutes(*store);
    acceptor.emplace(events, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  }

  void RemoveUploads() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      std::filesystem::remove_all(entry.path(), ec);
    }
  }

  std::string dir;
  std::unique_ptr<cribwell::Store> store;
  cribwell::httpd::Handler handler;
  cribwell::httpd::ConnectionSet conns;
  asio::io_context events;
  std::optional<tcp::acceptor> acceptor;
  std::size_t inputs = 0;
};

Service& TheService() {
  // Lives until the process ends, as the service's own store and routes do.
  static Service* service = new Service;
  return *service;
}

asio::awaitable<void> Serve(tcp::socket socket, Service& service, bool& ended) {
  co_await cribwell::httpd::ServeConnection(std::move(socket), service.handler, service.conns);
  ended = true;
}

// Sends everything, then ends the sending side as a client that has said
// all it has to say.
asio::awaitable<void> Send(tcp::socket& client, std::string_view bytes) {
  co_await asio::async_write(client, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  client.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> Receive(tcp::socket& client, std::string& answer, bool& ended) {
  char buf[16384];
  for (;;) {
    auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    answer.append(buf, n);
    if (ec) break;
  }
  ended = true;
}

// The first answer's status line and header parse as HTTP/1.1. Gives its
// status, or 0 when the connection closed without one.
unsigned CheckFirstAnswer(std::string_view answer) {
  if (answer.empty()) return 0;  // closing without a word is allowed
  if (!answer.starts_with("HTTP/1.1 ")) {
    std::fprintf(stderr, "answer: %s\n", cribwell::fuzz::Printable(answer.substr(0, 200)).c_str());
    FUZZ_CHECK(answer.starts_with("HTTP/1.1 "));
  }
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // the header alone: a HEAD answer has no body to find
  parser.header_limit(1 << 20);
  boost::system::error_code ec;
  parser.put(asio::buffer(answer.data(), answer.size()), ec);
  if (ec || !parser.is_header_done()) {
    std::fprintf(stderr, "answer (%s): %s\n", ec.message().c_str(),
                 cribwell::fuzz::Printable(answer.substr(0, 400)).c_str());
    FUZZ_CHECK(!ec && parser.is_header_done());
  }
  unsigned status = parser.get().result_int();
  FUZZ_CHECK(status >= 100 && status <= 599);
  return status;
}

// A request of HTTP/1.1 whose last transfer coding is not chunked has no
// length that can be trusted: it must be refused, never served, or its body
// would be read as the next request. Gives whether the first request of
// bytes is one.
bool FirstRequestHasUntrustedLength(std::string_view bytes) {
  http::request_parser<http::empty_body> parser;
  parser.header_limit(1 << 20);
  parser.eager(false);
  boost::system::error_code ec;
  try {
    parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
  } catch (const std::length_error&) {
    return false;  // a field too long for Beast's store: the server answers 431
  }
  if (ec || !parser.is_header_done() || parser.get().version() != 11) return false;
  std::string codings;
  auto [first, end] = parser.get().equal_range(http::field::transfer_encoding);
  for (auto it = first; it != end; ++it) codings.append(it->value()).append(",");
  std::string_view last;
  for (auto token : http::token_list(codings)) last = token;
  return !last.empty() && !boost::beast::iequals(last, "chunked");
}

// libFuzzer's timeout timer (SIGALRM) can interrupt a blocking call of
// the harness. An interrupted connect goes on by itself: it is waited for.
void Connect(tcp::socket& client, const tcp::endpoint& to) {
  boost::system::error_code ec;
  client.connect(to, ec);
  while (ec == asio::error::interrupted) client.wait(tcp::socket::wait_write, ec);
  if (!ec) {
    int pending = 0;
    socklen_t length = sizeof pending;
    getsockopt(client.native_handle(), SOL_SOCKET, SO_ERROR, &pending, &length);
    ec = {pending, boost::system::system_category()};
  }
  if (ec) throw boost::system::system_error(ec, "connect");
}

tcp::socket Accept(tcp::acceptor& acceptor) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket accepted = acceptor.accept(ec);
    if (!ec) return accepted;
    if (ec != asio::error::interrupted) throw boost::system::system_error(ec, "accept");
  }
}

// An upload as a reference parser reads it from the client's bytes.
struct Upload {
  std::string target;
  std::string body;
  std::string contentType;  // as the service stores it
  std::size_t end = 0;      // where the request ends in the client's bytes
};

// The requests at the start of bytes that Beast's own message parser reads,
// in order, up to the first it cannot read whole. Each gives its method and,
// for a POST, what an upload would store.
struct ParsedRequest {
  std::string method;
  std::optional<Upload> upload;
};

// Feeds parser from bytes until it has a whole message, reading the end of
// bytes as the end of the stream; onHeader is called once the header is
// parsed, before any of the body. Gives how many bytes the message took, or
// nothing when bytes hold no whole message.
template <class Parser, class OnHeader>
std::optional<std::size_t> PutWhole(Parser& parser, std::string_view bytes, OnHeader onHeader) {
  boost::system::error_code ec;
  std::size_t used = 0;
  try {
    parser.eager(false);  // stops after the header
    while (!ec && !parser.is_header_done() && used < bytes.size()) {
      std::size_t n = parser.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
      used += n;
      if (n == 0) break;
    }
    if (ec || !parser.is_header_done()) return std::nullopt;
    onHeader(parser.get());
    parser.eager(true);
    while (!ec && !parser.is_done() && used < bytes.size()) {
      std::size_t n = parser.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
      used += n;
      if (n == 0) break;
    }
    if (!ec && !parser.is_done() && parser.need_eof()) parser.put_eof(ec);
  } catch (const std::exception&) {
    return std::nullopt;  // a field too long for Beast's own store
  }
  if (ec || !parser.is_done()) return std::nullopt;
  return used;
}

template <class Parser>
std::optional<std::size_t> PutWhole(Parser& parser, std::string_view bytes) {
  return PutWhole(parser, bytes, [](const auto&) {});
}

std::vector<ParsedRequest> ParseRequests(std::string_view bytes) {
  std::vector<ParsedRequest> requests;
  std::size_t at = 0;
  while (at < bytes.size()) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(1 << 20);
    parser.body_limit(1 << 20);
    // The content type comes from the header alone: Beast adds a chunked
    // body's trailer fields to the same message, and the server ignores them.
    std::string contentType;
    std::optional<std::size_t> used = PutWhole(parser, bytes.substr(at), [&](const auto& header) {
      auto type = header.find(http::field::content_type);
      if (type != header.end()) contentType = std::string(type->value());
    });
    if (!used) break;
    at += *used;
    const auto& message = parser.get();
    ParsedRequest request{std::string(message.method_string()), std::nullopt};
    if (message.method() == http::verb::post) {
      if (contentType.empty()) contentType = "application/octet-stream";
      request.upload = Upload{std::string(message.target()), message.body(), contentType, at};
    }
    requests.push_back(std::move(request));
  }
  return requests;
}

// The final answers at the start of answer, in order; each is parsed as an
// answer to the request at the same place, skipping interim ones.
std::vector<unsigned> ParseStatuses(std::string_view answer, const std::vector<ParsedRequest>& requests) {
  std::vector<unsigned> statuses;
  while (statuses.size() < requests.size() && !answer.empty()) {
    http::response_parser<http::string_body> parser;
    parser.header_limit(1 << 20);
    parser.body_limit(1 << 20);
    parser.skip(requests[statuses.size()].method == "HEAD");
    std::optional<std::size_t> used = PutWhole(parser, answer);
    if (!used) break;
    answer.remove_prefix(*used);
    unsigned status = parser.get().result_int();
    if (status / 100 != 1) statuses.push_back(status);
  }
  return statuses;
}

// Serves bytes from a client on one new connection until both ends are
// done, and gives everything the client received.
std::string Exchange(Service& service, std::string_view bytes) {
  tcp::socket client(service.events);
  Connect(client, service.acceptor->local_endpoint());
  tcp::socket server = Accept(*service.acceptor);
  // As the server's accept loop does; without it, answers written in more
  // than one piece wait for delayed acknowledgements.
  server.set_option(tcp::no_delay(true));
  client.set_option(tcp::no_delay(true));

  bool served = false, received = false;
  std::string answer;
  // An exception that leaves a coroutine ends the run: the connection loop
  // must keep every failure of a connection to that connection.
  auto rethrow = [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  };
  asio::co_spawn(service.events, Serve(std::move(server), service, served), rethrow);
  asio::co_spawn(service.events, Send(client, bytes), rethrow);
  asio::co_spawn(service.events, Receive(client, answer, received), rethrow);
  service.events.run();
  service.events.restart();

  // Nothing is left waiting: the connection loop ended and closed its side.
  FUZZ_CHECK(served);
  FUZZ_CHECK(received);
  return answer;
}

// The last upload among requests that was acknowledged, when no request
// after it in bytes can be another upload (none holds "POST" at all).
std::optional<Upload> LastStoredUpload(std::string_view bytes, const std::vector<ParsedRequest>& requests,
                                       const std::vector<unsigned>& statuses) {
  for (std::size_t i = statuses.size(); i-- > 0;) {
    const std::optional<Upload>& upload = requests[i].upload;
    if (!upload) continue;
    bool stored = statuses[i] == 200 || statuses[i] == 201;
    if (!stored || bytes.substr(upload->end).find("POST") != std::string_view::npos) return std::nullopt;
    return upload;
  }
  return std::nullopt;
}

// Downloads what upload stored, on a connection of its own, and checks that
// it is exactly what was sent.
void CheckDownload(Service& service, const Upload& upload) {
  std::string get = "GET " + upload.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::string answer = Exchange(service, get);
  http::response_parser<http::string_body> parser;
  parser.header_limit(1 << 20);
  parser.body_limit(1 << 20);
  bool whole = PutWhole(parser, answer).has_value();
  const auto& message = parser.get();
  bool same = whole && message.result_int() == 200 && message.body() == upload.body &&
              message[http::field::content_type] == upload.contentType;
  if (!same) {
    std::fprintf(stderr, "uploaded to %s: %s\nwith type: %s\ndownloaded: %s\n",
                 cribwell::fuzz::Printable(upload.target).c_str(),
                 cribwell::fuzz::Printable(upload.body.substr(0, 200)).c_str(),
                 cribwell::fuzz::Printable(upload.contentType).c_str(),
                 cribwell::fuzz::Printable(answer.substr(0, 400)).c_str());
    FUZZ_CHECK(same && "an acknowledged upload downloads as exactly what was sent");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Service& service = TheService();
  if (++service.inputs % kInputsBetweenCleanups == 0) service.RemoveUploads();

  std::string_view request(reinterpret_cast<const char*>(data), size);
  std::string answer = Exchange(service, request);
  unsigned status = CheckFirstAnswer(answer);
  if (FirstRequestHasUntrustedLength(request)) {
    bool refused = status == 0 || status >= 400;
    if (!refused) {
      std::fprintf(stderr, "answer: %s\n", cribwell::fuzz::Printable(answer.substr(0, 400)).c_str());
    }
    FUZZ_CHECK(refused && "a transfer coding other than chunked is refused");
  }
  std::vector<ParsedRequest> requests = ParseRequests(request);
  std::vector<unsigned> statuses = ParseStatuses(answer, requests);
  if (std::optional<Upload> upload = LastStoredUpload(request, requests, statuses)) {
    CheckDownload(service, *upload);
  }
  return 0;
}
