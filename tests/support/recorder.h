// An in-memory ResponseWriter for handler tests, and a way to run one
// request through a handler to completion on the calling thread.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/percent.h"
#include "httpd/handler.h"
#include "httpd/request.h"
#include "httpd/response_writer.h"

namespace cribwell::testing {

class Recorder : public httpd::ResponseWriter {
 public:
  httpd::Fields& Header() override { return header_; }
  void WriteHeader(unsigned status) override {
    if (!status_) status_ = status;
  }
  boost::asio::awaitable<Result<void>> Write(std::string_view data) override {
    WriteHeader(200);
    body_.append(data);
    co_return Result<void>{};
  }
  boost::asio::awaitable<Result<std::int64_t>> SendFile(int, std::int64_t, std::int64_t) override {
    co_return Fail("not supported by the recorder");
  }

  unsigned status() const { return status_.value_or(200); }
  const std::string& body() const { return body_; }
  std::optional<std::string> header(std::string_view name) const {
    auto value = header_.Get(name);
    if (!value) return std::nullopt;
    return std::string(*value);
  }

 private:
  httpd::Fields header_;
  std::optional<unsigned> status_;
  std::string body_;
};

// A request as the server would hand it over for the target; unlike the
// server it takes any target, even an empty one, for the router's edge
// cases.
inline httpd::Request MakeRequest(std::string method, std::string_view target) {
  httpd::Request r;
  r.method = std::move(method);
  r.target = std::string(target);
  std::string_view path = target.substr(0, target.find('?'));
  r.rawPath = std::string(path);
  if (auto q = target.find('?'); q != std::string_view::npos) r.rawQuery = target.substr(q + 1);
  PercentDecode(path, r.path, {.keepBadEscapes = true});
  return r;
}

// Runs handler on r to completion and gives what it answered.
inline Recorder RunHandler(const httpd::Handler& handler, const httpd::Request& r) {
  Recorder w;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, handler(w, r), boost::asio::detached);
  io.run();
  return w;
}

}  // namespace cribwell::testing
