/*
 * Checks how the artifact routes bind the "id" query parameter and pass it on to the operations.
 * Requests from MakeRequest go through RunHandler into a Recorder, whose status, header and body
 * are compared, while StubOps keeps a list of the operations that really ran. The Binding fixture
 * adds a router, the service's error handler and a capture of standard error for the log lines.
 * The HandlerWithOptions tests cover the default options, a path prefix and the nesting of
 * middlewares.
 */
#include "internal/api/api.gen.h"

#include <gtest/gtest.h>

#include <optional>

#include "httpd/plain_error.h"
#include "logging/log.h"
#include "router/router.h"
#include "server/binding_error.h"
#include "tests/api/stderr_capture.h"
#include "tests/support/recorder.h"

namespace cribwell::api {
namespace {

using testing::MakeRequest;
using testing::Recorder;
using testing::RunHandler;

// Operations that record the bound id and answer with it.
class StubOps : public ServerInterface {
 public:
  // params is taken by value, so the coroutine itself owns the id while the write is suspended.
  // The entry in calls shows that the operation ran, the body that its answer came through.
  boost::asio::awaitable<void> GetArtifact(httpd::ResponseWriter& w, const httpd::Request&,
                                           GetArtifactParams params) override {
    calls.push_back("get " + params.Id);
    co_await w.Write("get " + params.Id);
  }
  boost::asio::awaitable<void> UploadArtifact(httpd::ResponseWriter& w, const httpd::Request&,
                                              UploadArtifactParams params) override {
    calls.push_back("upload " + params.Id);
    co_await w.Write("upload " + params.Id);
  }
  std::vector<std::string> calls;
};

const std::string kRequired = "Query argument id is required, but not found";
const std::string kMultiple =
    "Invalid format for parameter id: multiple values for single value parameter 'id'";

// Unwrap gives the inner cause alone ("boom"), while Error and AsError give the full text with the
// parameter's name in front.
TEST(BindingErrors, Texts) {
  EXPECT_EQ(RequiredParamError{"id"}.Error(), kRequired);
  EXPECT_EQ(RequiredParamError{"id"}.AsError().text, kRequired);
  InvalidParamFormatError err{"id", {"boom"}};
  EXPECT_EQ(err.Error(), "Invalid format for parameter id: boom");
  EXPECT_EQ(err.Unwrap().text, "boom");
  EXPECT_EQ(err.AsError().text, err.Error());
}

// The service's set-up: the artifact routes on a router of their own, with
// the service's binding error handler, whose log lines are captured.
class Binding : public ::testing::Test {
 protected:
  // The members are built before this body runs, so log already holds standard error when the
  // logger is installed. The returned handler is dropped because the routes now sit in mux, which
  // Serve uses.
  Binding() {
    logging::InstallDefault();
    HandlerWithOptions(ops, RouterOptions{.Router = &mux, .ErrorHandler = bindingErrorHandler});
  }
  Recorder Serve(std::string method, std::string_view target) {
    return RunHandler(router::AsHandler(mux), MakeRequest(std::move(method), target));
  }
  StubOps ops;
  router::Router mux;
  testing::StderrCapture log;
};

TEST_F(Binding, Table) {
  // Splitting at "&" gives 10001 pieces here and 10000 in fewerPieces. The table expects id to be
  // found in the second only, so empty pieces count towards the limit, and going over it reads as
  // a missing id.
  const std::string manyPieces = std::string(10000, '&') + "id=a";
  const std::string fewerPieces = std::string(9999, '&') + "id=a";
  // An id that is set, even to "", means the request must succeed; nullopt means it must fail with
  // error. Pieces with ";" or a bad escape are expected to drop out before the values are counted:
  // "id=a;b" alone reads as missing, and "id=%zz&id=b" binds "b" instead of failing as multiple.
  struct Case {
    std::string query;
    std::optional<std::string> id;  // bound id, or the error text
    std::string error;
  } cases[] = {
      {"", std::nullopt, kRequired},
      {"id=a", "a", ""},
      {"id", "", ""},
      {"id=", "", ""},
      {"id=a&id=b", std::nullopt, kMultiple},
      {"id=a&id=a", std::nullopt, kMultiple},
      {"id=&id", std::nullopt, kMultiple},
      {"ID=a", std::nullopt, kRequired},
      {"Id=a", std::nullopt, kRequired},
      {"id=a;b", std::nullopt, kRequired},
      {"x=1;y=2&id=a", "a", ""},
      {"id=%zz", std::nullopt, kRequired},
      {"id=%zz&id=b", "b", ""},
      {"id=a+b", "a b", ""},
      {"id=a%2Bb", "a+b", ""},
      {"id=a%2Fb", "a/b", ""},
      {"x=1&id=build-42.tgz&y", "build-42.tgz", ""},
      {manyPieces, std::nullopt, kRequired},
      {fewerPieces, "a", ""},
  };
  for (const Case& c : cases) {
    for (std::string method : {"GET", "HEAD", "POST"}) {
      // The query is cut to 40 characters because two rows hold about ten thousand "&".
      SCOPED_TRACE(method + " ?" + c.query.substr(0, 40));
      ops.calls.clear();
      Recorder w = Serve(method, "/artifact?" + c.query);
      // Taking the log also empties the pipe, so each run sees just its own lines. It has to
      // happen before the branch below, as both outcomes check it.
      std::string logged = log.Take();
      if (c.id) {
        // HEAD is expected to run the GET operation, and the Recorder shows the body it wrote.
        std::string op = method == "POST" ? "upload " : "get ";
        EXPECT_EQ(ops.calls, std::vector<std::string>{op + *c.id});
        EXPECT_EQ(w.status(), 200u);
        EXPECT_EQ(w.body(), op + *c.id);
        EXPECT_EQ(std::distance(w.Header().begin(), w.Header().end()), 0);  // no header set
        EXPECT_EQ(logged, "");
        continue;
      }
      EXPECT_TRUE(ops.calls.empty());
      EXPECT_EQ(w.status(), 400u);
      EXPECT_EQ(w.body(), c.error + "\n");
      EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.header("X-Content-Type-Options"), "nosniff");
      // The time differs from run to run, so the line is checked by its start and by this tail.
      // The tail also pins the order of the JSON members and the query in full length, even for
      // the longest row.
      std::string tail = "\"level\":\"WARN\",\"msg\":\"request rejected\",\"method\":\"" + method +
                         "\",\"path\":\"/artifact\",\"query\":\"" + c.query + "\",\"error\":\"" +
                         c.error + "\"}\n";
      EXPECT_TRUE(logged.starts_with("{\"time\":\"")) << logged;
      EXPECT_TRUE(logged.ends_with(tail)) << logged.substr(0, 300);
      // One newline means one log line for each rejected request.
      EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1);
    }
  }
}

// The log names the decoded path and the query as received.
TEST_F(Binding, LogShowsDecodedPathAndRawQuery) {
  // "%69" is "i", so the path is logged as "/artifact", while the query keeps its escapes. "x=%zz"
  // does not decode, but the two ids still do, and they give the error for multiple values.
  Recorder w = Serve("GET", "/art%69fact?id=%41&x=%zz&id=b+c");
  EXPECT_EQ(w.status(), 400u);
  std::string logged = log.Take();
  EXPECT_TRUE(logged.ends_with("\"method\":\"GET\",\"path\":\"/artifact\",\"query\":\"id=%41&x=%zz&id=b+c\","
                               "\"error\":\"" + kMultiple + "\"}\n"))
      << logged;
}

// Without options: a router of its own that outlives the call, and the
// default error handler, which logs nothing.
TEST(HandlerWithOptions, Defaults) {
  StubOps ops;
  std::optional<httpd::Handler> handler;
  {
    // made is destroyed at the end of the block, so the copy in handler alone must keep the router
    // alive for the requests below.
    httpd::Handler made = HandlerWithOptions(ops, {});
    handler = made;
  }
  testing::StderrCapture log;
  logging::InstallDefault();

  Recorder w = RunHandler(*handler, MakeRequest("POST", "/artifact?id=x"));
  EXPECT_EQ(w.body(), "upload x");
  w = RunHandler(*handler, MakeRequest("GET", "/artifact?id=x&id=y"));
  EXPECT_EQ(w.status(), 400u);
  EXPECT_EQ(w.body(), kMultiple + "\n");
  EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8");
  // PUT on a known path gets 405 from the router, before any binding: the missing id does not turn
  // it into a 400.
  w = RunHandler(*handler, MakeRequest("PUT", "/artifact"));
  EXPECT_EQ(w.status(), 405u);
  // Covers all three requests above, since nothing has emptied the pipe since the capture began.
  EXPECT_EQ(log.Take(), "");
}

// Records the patterns in the order they are registered.
class PatternLog : public ServeMux {
 public:
  // Keeps the pattern and drops the handler, as the test needs just the names and their order.
  void HandleFunc(std::string_view pattern, httpd::Handler) override {
    patterns.emplace_back(pattern);
  }
  boost::asio::awaitable<void> ServeHTTP(httpd::ResponseWriter&, const httpd::Request&) override {
    co_return;
  }
  std::vector<std::string> patterns;
};

TEST(HandlerWithOptions, RegistersWithPrefixInOrder) {
  StubOps ops;
  PatternLog patterns;
  HandlerWithOptions(ops, {.PathPrefix = "/v1", .Router = &patterns});
  EXPECT_EQ(patterns.patterns, (std::vector<std::string>{"GET /v1/artifact", "POST /v1/artifact"}));

  router::Router mux;
  httpd::Handler handler = HandlerWithOptions(ops, {.PathPrefix = "/v1", .Router = &mux});
  EXPECT_EQ(RunHandler(handler, MakeRequest("GET", "/v1/artifact?id=a")).body(), "get a");
  // With a prefix the bare path is not registered as well.
  EXPECT_EQ(RunHandler(handler, MakeRequest("GET", "/artifact?id=a")).status(), 404u);
}

// A middleware that notes its name, then calls the next handler from a
// coroutine lambda that owns it.
MiddlewareFunc Note(std::vector<std::string>& trace, std::string name) {
  // trace is held by reference and must outlive the handler; name and next are copied or moved in.
  // The name is noted when the handler is called, before next is, so trace shows the order from
  // the outside in.
  return [&trace, name](httpd::Handler next) -> httpd::Handler {
    return [&trace, name, next = std::move(next)](httpd::ResponseWriter& w,
                                                  const httpd::Request& r) {
      trace.push_back(name);
      return next(w, r);
    };
  };
}

TEST(HandlerWithOptions, MiddlewaresWrapOperationsLastOutermost) {
  StubOps ops;
  std::vector<std::string> trace;
  // Ignores the handler it is given, so nothing further in can run. The inner lambda is a
  // coroutine that reaches trace through its closure, so the handler holding it must stay alive
  // until the answer is done.
  MiddlewareFunc refuse = [&trace](httpd::Handler) -> httpd::Handler {
    return [&trace](httpd::ResponseWriter& w, const httpd::Request&) -> boost::asio::awaitable<void> {
      trace.push_back("refuse");
      co_await httpd::WriteError(w, "no", 403);
    };
  };
  // Each middleware wraps those listed before it, so "third" is the outermost and runs first, and
  // "first" sits next to the operation.
  httpd::Handler handler = HandlerWithOptions(
      ops, {.Middlewares = {Note(trace, "first"), Note(trace, "second"), Note(trace, "third")}});
  Recorder w = RunHandler(handler, MakeRequest("POST", "/artifact?id=a"));
  EXPECT_EQ(w.body(), "upload a");
  EXPECT_EQ(trace, (std::vector<std::string>{"third", "second", "first"}));

  // Binding comes first: a binding error never reaches the middlewares.
  trace.clear();
  w = RunHandler(handler, MakeRequest("GET", "/artifact"));
  EXPECT_EQ(w.status(), 400u);
  EXPECT_TRUE(trace.empty());

  // A middleware may answer without calling the operation.
  StubOps other;
  // "outer" is last in the list and so notes its name before refuse answers 403. A fresh StubOps
  // is used because ops already holds the call from the first request.
  handler = HandlerWithOptions(other, {.Middlewares = {refuse, Note(trace, "outer")}});
  w = RunHandler(handler, MakeRequest("GET", "/artifact?id=a"));
  EXPECT_EQ(w.status(), 403u);
  EXPECT_EQ(trace, (std::vector<std::string>{"outer", "refuse"}));
  EXPECT_TRUE(other.calls.empty());
}

}  // namespace
}  // namespace cribwell::api
