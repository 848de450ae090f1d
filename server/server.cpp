#include "server/server.h"

#include <sys/stat.h>

#include <cerrno>

#include "httpd/plain_error.h"
#include "logging/log.h"

namespace cribwell {

namespace {

constexpr std::string_view kDefaultContentType = "application/octet-stream";
constexpr std::string_view kInvalidID = "missing or invalid id";

// The first Content-Type value as sent, neither parsed nor validated.
std::string_view UploadContentType(const httpd::Request& r) {
  std::string_view type = r.HeaderValue("Content-Type").value_or("");
  return type.empty() ? kDefaultContentType : type;
}

}  // namespace

bool artifactExists(Store& store, std::string_view id) {
  // The handle closes as the result goes out of scope, unread. A file that
  // exists but cannot be opened counts as absent here; the upload itself
  // then reports what fails.
  Result<std::optional<StoredArtifact>> found = store.Get(id);
  return found && found->has_value();
}

boost::asio::awaitable<void> artifactServer::UploadArtifact(httpd::ResponseWriter& w,
                                                            const httpd::Request& r,
                                                            api::UploadArtifactParams params) {
  const std::string& id = params.Id;
  if (!validID(id)) {
    // The body stays unread; the server does not reuse the connection.
    logging::Warn("artifact upload rejected: invalid id", {{"id", id}});
    co_await httpd::WriteError(w, kInvalidID, 400);
    co_return;
  }
  std::string_view contentType = UploadContentType(r);
  // Checked before storing, so "overwrite" describes what this upload found;
  // a concurrent upload of the same id may still slip in between.
  bool existed = artifactExists(store, id);
  Result<std::int64_t> stored = co_await store.Put(id, *r.body, contentType);
  if (!stored) {
    logging::Error("artifact upload failed", {{"id", id}, {"error", stored.error()}});
    co_await httpd::WriteError(w, "failed to store artifact", 500);
    co_return;
  }
  logging::Info("artifact uploaded", {{"id", id}, {"size_bytes", *stored}, {"overwrite", existed}});
  w.WriteHeader(existed ? 200 : 201);
}

boost::asio::awaitable<void> artifactServer::GetArtifact(httpd::ResponseWriter& w,
                                                         const httpd::Request& r,
                                                         api::GetArtifactParams params) {
  (void)r;
  const std::string& id = params.Id;
  if (!validID(id)) {
    logging::Warn("artifact download rejected: invalid id", {{"id", id}});
    co_await httpd::WriteError(w, kInvalidID, 400);
    co_return;
  }
  Result<std::optional<StoredArtifact>> found = store.Get(id);
  if (!found) {
    // Not a 404: the artifact may well exist, and a job that reads "not
    // found" would rebuild or fail for the wrong reason.
    logging::Error("failed to write artifact to response", {{"id", id}, {"error", found.error()}});
    co_await httpd::WriteError(w, "failed to read artifact", 500);
    co_return;
  }
  std::optional<StoredArtifact>& artifact = *found;
  if (!artifact) {
    logging::Info("artifact download rejected: not found", {{"id", id}});
    co_await httpd::WriteError(w, "artifact not found", 404);
    co_return;
  }
  // The file behind an open handle never changes (a re-upload puts a new
  // file in its place), so its size frames the whole body up front.
  struct stat info {};
  if (fstat(artifact->file.fd(), &info) != 0) {
    logging::Error("failed to write artifact to response",
                   {{"id", id}, {"error", PathError("stat", id, errno)}});
    co_await httpd::WriteError(w, "failed to read artifact", 500);
    co_return;
  }
  w.Header().Set("Content-Type", artifact->contentType);
  w.Header().Set("Content-Length", std::to_string(info.st_size));
  Result<std::int64_t> sent = co_await w.SendFile(artifact->file.fd(), 0, info.st_size);
  store.Release(std::move(artifact->file), info.st_size);
  if (!sent) {
    logging::Error("failed to write artifact to response", {{"id", id}, {"error", sent.error()}});
    co_return;
  }
  logging::Info("artifact downloaded", {{"id", id}, {"size_bytes", *sent}});
}

}  // namespace cribwell
