#pragma once
// paneld's HTTP API: the router with every route, and running it.

#include <memory>

#include "paneld/src/app/deps.hpp"
#include "platform/http.hpp"

namespace paneld::api {

std::shared_ptr<platform::http::Router> BuildRouter(app::Deps& deps);
platform::Expected<void> Run(const platform::Context& ctx, app::Deps& deps);

}  // namespace paneld::api
