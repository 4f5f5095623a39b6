#pragma once
// Views of the displays as the read routes and the status hub show them:
// for each display its desired, applied and status records, all displays
// read in one Redis pipeline.

#include <optional>
#include <string>
#include <vector>

#include "paneld/src/config/config.hpp"
#include "paneld/src/display/registers.hpp"
#include "paneld/src/display/state.hpp"
#include "platform/context.hpp"
#include "platform/json_fwd.hpp"

namespace platform::redis {
class Client;
}

namespace paneld::api {

struct DisplayView {
  config::Display display;
  std::optional<display::DesiredState> desired;
  std::optional<display::DesiredState> applied;
  std::optional<display::Status> status;

  bool Synced() const { return desired && applied && desired->generation == applied->generation; }
  bool Online() const { return status && status->online; }
};

// ReadViews reads every display of the list; Redis errors leave the
// affected records empty.
std::vector<DisplayView> ReadViews(const platform::Context& ctx, platform::redis::Client& rdb,
                                   const std::vector<config::Display>& displays);

// DisplayInfo JSON: ip, port, online, ping_ms, desired, applied, synced,
// last_seen (omitted when empty).
platform::json::Json InfoJson(const DisplayView& v);
platform::json::Json InfoListJson(const std::vector<DisplayView>& views);
// RegistersJson lists register reads: address, value, hex, error (omitted
// when empty).
platform::json::Json RegistersJson(const std::vector<display::RegisterValue>& regs);
platform::json::Json StateOrNull(const std::optional<display::DesiredState>& s);

}  // namespace paneld::api
