#include "internal/api/api.gen.h"

#include <memory>
#include <optional>

#include "httpd/plain_error.h"
#include "router/query.h"

namespace cribwell::api {

namespace {

// Binds the single value of the query parameter name into out; gives the
// binding error's text when there is not exactly one value.
std::optional<cribwell::Error> BindSingle(std::string_view rawQuery, std::string_view name,
                                          std::string& out) {
  router::Query::Values values = router::Query::Lookup(rawQuery, name);
  if (values.count == 0) return RequiredParamError{std::string(name)}.AsError();
  if (values.count > 1) {
    std::string why = "multiple values for single value parameter '";
    why.append(name).push_back('\'');
    return InvalidParamFormatError{std::string(name), {std::move(why)}}.AsError();
  }
  out = std::move(values.first);
  return std::nullopt;
}

boost::asio::awaitable<void> ServeBindingError(const ServerInterfaceWrapper& self,
                                               httpd::ResponseWriter& w, const httpd::Request& r,
                                               cribwell::Error err) {
  if (self.ErrorHandlerFunc) {
    co_await self.ErrorHandlerFunc(w, r, err);
  } else {
    co_await DefaultErrorHandler(w, r, err);
  }
}

template <class Params, class Operation>
boost::asio::awaitable<void> ServeThroughMiddlewares(const ServerInterfaceWrapper& self,
                                                     httpd::ResponseWriter& w,
                                                     const httpd::Request& r, Operation operation,
                                                     Params params) {
  // The innermost handler is not a coroutine: the operation's frame gets
  // its own copy of the record, so nothing refers back to this lambda.
  ServerInterface* ops = self.Handler;
  httpd::Handler handler = [ops, operation, params = std::move(params)](
                               httpd::ResponseWriter& writer, const httpd::Request& request) {
    return (ops->*operation)(writer, request, params);
  };
  for (const MiddlewareFunc& middleware : self.HandlerMiddlewares) {
    handler = middleware(std::move(handler));
  }
  // Awaited here, so that the handlers live while the request is served.
  co_await handler(w, r);
}

// Binds "id" into a fresh Params and runs operation through the
// middlewares, or hands the binding error to the error handler. Not a
// coroutine: without middlewares, the request gets the operation's own
// awaitable, which takes the parameters into its frame.
template <class Params, class Operation>
boost::asio::awaitable<void> Serve(const ServerInterfaceWrapper& self, httpd::ResponseWriter& w,
                                   const httpd::Request& r, Operation operation) {
  Params params;
  if (std::optional<cribwell::Error> err = BindSingle(r.rawQuery, "id", params.Id)) {
    return ServeBindingError(self, w, r, std::move(*err));
  }
  if (!self.HandlerMiddlewares.empty()) {
    return ServeThroughMiddlewares(self, w, r, operation, std::move(params));
  }
  return (self.Handler->*operation)(w, r, std::move(params));
}

// Keeps a router made here alive for as long as a request is in it, even
// when the handler that started the request is gone.
boost::asio::awaitable<void> ServeOwned(std::shared_ptr<ServeMux> mux, httpd::ResponseWriter& w,
                                        const httpd::Request& r) {
  co_await mux->ServeHTTP(w, r);
}

}  // namespace

std::string RequiredParamError::Error() const {
  return "Query argument " + ParamName + " is required, but not found";
}

std::string InvalidParamFormatError::Error() const {
  return "Invalid format for parameter " + ParamName + ": " + Err.text;
}

boost::asio::awaitable<void> DefaultErrorHandler(httpd::ResponseWriter& w,
                                                 const httpd::Request&,
                                                 const cribwell::Error& err) {
  co_await httpd::WriteError(w, err.text, 400);
}

boost::asio::awaitable<void> ServerInterfaceWrapper::GetArtifact(httpd::ResponseWriter& w,
                                                                 const httpd::Request& r) {
  return Serve<GetArtifactParams>(*this, w, r, &ServerInterface::GetArtifact);
}

boost::asio::awaitable<void> ServerInterfaceWrapper::UploadArtifact(httpd::ResponseWriter& w,
                                                                    const httpd::Request& r) {
  return Serve<UploadArtifactParams>(*this, w, r, &ServerInterface::UploadArtifact);
}

httpd::Handler HandlerWithOptions(ServerInterface& operations, RouterOptions options) {
  std::shared_ptr<ServeMux> made;
  ServeMux* mux = options.Router;
  if (!mux) {
    made = std::make_shared<router::Router>();
    mux = made.get();
  }
  auto wrapper = std::make_shared<ServerInterfaceWrapper>();
  wrapper->Handler = &operations;
  wrapper->HandlerMiddlewares = std::move(options.Middlewares);
  wrapper->ErrorHandlerFunc =
      options.ErrorHandler ? std::move(options.ErrorHandler) : api::ErrorHandler(DefaultErrorHandler);

  // The route handlers own the wrapper; they are plain lambdas returning the
  // wrapper's coroutine, whose frame refers to the wrapper only.
  mux->HandleFunc("GET " + options.PathPrefix + "/artifact",
                  [wrapper](httpd::ResponseWriter& w, const httpd::Request& r) {
                    return wrapper->GetArtifact(w, r);
                  });
  mux->HandleFunc("POST " + options.PathPrefix + "/artifact",
                  [wrapper](httpd::ResponseWriter& w, const httpd::Request& r) {
                    return wrapper->UploadArtifact(w, r);
                  });

  if (!made) return router::AsHandler(*mux);
  return [made](httpd::ResponseWriter& w, const httpd::Request& r) { return ServeOwned(made, w, r); };
}

}  // namespace cribwell::api
