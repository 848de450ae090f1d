// The artifact operations: upload (POST /artifact?id=...) stores the request
// body under the id with the request's content type; download (GET or HEAD
// /artifact?id=...) sends the stored bytes back under that content type.
// Each outcome is one status, one fixed client message and one log line;
// file-system error texts go to the log only.
#pragma once

#include <string_view>

#include "internal/api/api.gen.h"
#include "server/artifact_id.h"
#include "store/store.h"

namespace cribwell {

// True when store has a live artifact for id whose file opens right now.
bool artifactExists(Store& store, std::string_view id);

class artifactServer : public api::ServerInterface {
 public:
  explicit artifactServer(Store& artifacts) : store(artifacts) {}

  boost::asio::awaitable<void> GetArtifact(httpd::ResponseWriter& w, const httpd::Request& r,
                                           api::GetArtifactParams params) override;
  boost::asio::awaitable<void> UploadArtifact(httpd::ResponseWriter& w, const httpd::Request& r,
                                              api::UploadArtifactParams params) override;

 private:
  Store& store;
};

}  // namespace cribwell
