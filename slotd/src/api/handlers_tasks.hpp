#pragma once
// The orchestration routes: picking tasks, presets, and the read routes
// (event log, statistics, unit health, device information, task history).

#include "foundation/access_routes.hpp"
#include "platform/http.hpp"

namespace slotd::app {
struct Deps;
}  // namespace slotd::app

namespace slotd::scenario {
struct TaskCommand;
}

namespace slotd::api {

namespace ac = foundation::access;

using app::Deps;

void registerScenarioRoutes(ac::Routes& group, Deps& deps);
void registerPresetRoutes(ac::Routes& group, Deps& deps);
void registerReadRoutes(ac::Routes& group, Deps& deps);

// unreachableCommand names the first command whose controller is not
// configured or whose unit is not in that controller's unit list: such a
// command can never be pressed. Empty when every command can be.
std::string unreachableCommand(const Deps& deps,
                               const std::vector<scenario::TaskCommand>& commands);

}  // namespace slotd::api
