/*
 * Fixes the lifetime of the service's artifacts at kArtifactTimeToLive when making the store.
 */
#include "main/service_store.h"

#include <utility>

namespace cribwell {

std::unique_ptr<Store> NewServiceStore(std::string dir, Clock& clock) {
  return NewStore(std::move(dir), kArtifactTimeToLive, clock);
}

}  // namespace cribwell
