#pragma once
// paneld's HTTP API: the router with every route, and running it.

#include <memory>
#include <vector>

#include "foundation/access_routes.hpp"

#include "paneld/src/app/deps.hpp"
#include "platform/http.hpp"

namespace paneld::api {

// BuildRouter: every route with the role it needs (see the README's access
// section); roles, when given, receives the service's role table.
std::shared_ptr<platform::http::Router> BuildRouter(
    app::Deps& deps, std::vector<foundation::access::RouteRole>* roles = nullptr);
platform::Expected<void> Run(const platform::Context& ctx, app::Deps& deps);

}  // namespace paneld::api
