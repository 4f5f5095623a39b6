#pragma once
// Fire: the generic webhook callback that the poller, the press simulation,
// the controller monitor and the unit health tracker are handed: (event
// name, controller IP, data). It returns at once; deliveries happen in the
// background.

#include <functional>
#include <string_view>

#include "platform/json_fwd.hpp"

namespace slotd::webhook {

using Fire =
    std::function<void(std::string_view event, std::string_view ip, const platform::json::Json&)>;

}  // namespace slotd::webhook
