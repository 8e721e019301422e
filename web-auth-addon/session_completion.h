#pragma once

#include <cstdint>

#include "web-auth-addon/platform/authentication_services.h"

namespace norvi::webauth {

// The handler given to the system session of the session with `serial`: it only posts the
// delivery to the main queue.
SessionCompletionHandler makeCompletionHandler(std::uint64_t serial);

}  // namespace norvi::webauth
