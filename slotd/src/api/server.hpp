#pragma once
// slotd's HTTP server: the router with its route group (CORS first, then the
// request metrics) and running it as one of the service's tasks.

#include <memory>
#include <vector>

#include <string_view>
#include "foundation/access_routes.hpp"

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
// Every route is registered with the role it needs (see the README's access
// section); roles, when given, receives the service's role table.
std::shared_ptr<platform::http::Router> buildRouter(
    Deps& deps, std::vector<foundation::access::RouteRole>* roles = nullptr);

// Run serves until ctx ends: success after a clean stop, "api server: %w"
// when the server cannot listen or fails.
platform::Expected<void> Run(const platform::Context& ctx, Deps& deps);

}  // namespace slotd::api
