// slotd's configuration document, as a file at start-up and as the body of
// POST /config: decoded over the defaults, then the durations and unit
// identifiers checked as loading does.

#include "fuzz/target.hpp"
#include "platform/json.hpp"
#include "slotd/src/config/config.hpp"
#include "slotd/src/config/config_json.hpp"

FUZZ_TARGET(slotd_config) {
  auto doc = platform::json::Parse(data);
  if (!doc) return;
  slotd::config::Config cfg;
  if (!slotd::config::DecodeConfig(*doc, cfg)) return;
  cfg.ComputeDurations();
  if (!slotd::config::CheckUnitIDs(cfg.controllers)) return;
  // Unit 0 passes the check (stored files name it for a controller
  // without units); nothing beyond 247 does.
  for (const auto& c : cfg.controllers)
    for (int64_t id : c.AllIDs()) FUZZ_CHECK(id >= 0 && id <= slotd::config::kMaxUnitID);
}
