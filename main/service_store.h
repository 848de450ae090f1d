// The service's one artifact store, as `serve` makes it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "store/clock.h"
#include "store/store.h"

namespace cribwell {

// How long an artifact lives after its latest upload.
inline constexpr std::chrono::minutes kArtifactTimeToLive{15};

// The store over the storage directory dir (which exists and is empty),
// whose artifacts live kArtifactTimeToLive on clock.
std::unique_ptr<Store> NewServiceStore(std::string dir, Clock& clock = SteadyClock());

}  // namespace cribwell
