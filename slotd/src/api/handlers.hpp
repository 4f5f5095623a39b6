#pragma once
// Route handlers of the device-command routes (registered by
// registerDeviceRoutes) and the helpers they share.

#include <string_view>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"

namespace slotd::api {

struct Deps;

using platform::http::Request;
using platform::http::Response;

void handleTurnOn(Deps& deps, Request& req, Response& res);
void handleTurnOff(Deps& deps, Request& req, Response& res);
void handleClear(Deps& deps, Request& req, Response& res);
void handleBulkTurnOn(Deps& deps, Request& req, Response& res);
void handleBulkTurnOff(Deps& deps, Request& req, Response& res);
void handleBulkClear(Deps& deps, Request& req, Response& res);
void handleApply(Deps& deps, Request& req, Response& res);
void handlePress(Deps& deps, Request& req, Response& res);
void handleGetPTLs(Deps& deps, Request& req, Response& res);
void handleBulkGetPTLs(Deps& deps, Request& req, Response& res);

// clearController switches every unit of a controller off with one
// broadcast and marks them off in Redis; refused while an ID assignment runs.
platform::Expected<void> clearController(const platform::Context& ctx, Deps& deps,
                                         std::string_view ip);

// Answer helpers: {"detail": message} and the empty object.
void writeDetail(Response& res, int status, std::string_view message);
void writeEmpty(Response& res);

}  // namespace slotd::api
