#pragma once
// slotd's HTTP server: the router with its route group (CORS first, then the
// request metrics) and running it as one of the service's tasks.

#include <memory>
#include <string_view>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"
#include "slotd/src/app/deps.hpp"

namespace slotd::api {
using app::Deps;
}

namespace slotd::api {

// buildRouter: the service's routes. The server hands each request the
// context it serves under, so stopping the service ends every request's.
std::shared_ptr<platform::http::Router> buildRouter(Deps& deps);

// Run serves until ctx ends: success after a clean stop, "api server: %w"
// when the server cannot listen or fails.
platform::Expected<void> Run(const platform::Context& ctx, Deps& deps);

}  // namespace slotd::api
