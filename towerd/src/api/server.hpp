#pragma once
// towerd's HTTP server: the router (CORS first, then the request metrics
// labelled by route pattern), the status WebSocket, and running it as one of
// the service's tasks.

#include <memory>

#include <vector>

#include "foundation/access_routes.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"
#include "towerd/src/app/deps.hpp"

namespace towerd::api {

// BuildRouter: every route with the role it needs (see the README's access
// section); roles, when given, receives the service's role table.
std::shared_ptr<platform::http::Router> BuildRouter(
    app::Deps& deps, std::vector<foundation::access::RouteRole>* roles = nullptr);

// Run serves until ctx ends: success after a clean stop, "api server: %w"
// when the server cannot listen or fails.
platform::Expected<void> Run(const platform::Context& ctx, app::Deps& deps);

}  // namespace towerd::api
