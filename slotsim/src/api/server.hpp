#pragma once
// The HTTP API of slotsim: watch every unit's registers, press and release
// buttons, and set the response delay and the error rate. Holds the shared
// emulated controller; all state lives there.

#include <memory>

#include "platform/http.hpp"
#include "slotsim/src/emulator/controller.hpp"

namespace slotsim::api {

struct Ports {
  int modbus = 0;
  int http = 0;
};

// BuildRouter registers the routes on a new router.
std::shared_ptr<platform::http::Router> BuildRouter(
    std::shared_ptr<emulator::Controller> controller, Ports ports);

}  // namespace slotsim::api
