#pragma once
// Presets: stored task templates. Store keeps each preset as one JSON
// string "ptl:scenarios:presets:%s" and every ID in the set
// "ptl:scenarios:presets:index"; it holds no state of its own.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/json_fwd.hpp"
#include "slotd/src/scenario/task.hpp"

namespace platform::redis {
class Client;
}

namespace slotd::presets {

using scenario::TaskCommand;

struct Preset {
  std::string id;
  std::string name;
  std::string description;  // left out when empty
  std::string mode;
  std::vector<TaskCommand> commands;
  std::string highlight_color;  // left out when empty
  std::string base_color;       // left out when empty
  int64_t timeout_sec = 0;      // left out when 0
  std::string created_at;       // left out when empty
  std::string updated_at;       // left out when empty
};

platform::json::Json ToJson(const Preset& p);
platform::Expected<Preset> DecodePreset(std::string_view text);

// NormalizeColors: the colour check of a task (scenario::NormalizeColors)
// on the members a preset shares with one.
platform::Expected<void> NormalizeColors(Preset& p);

// ValidID refuses IDs whose key would be one of the store's own keys (the
// index set); the empty ID is valid (it is generated on save).
bool ValidID(std::string_view id);

std::string PresetKey(std::string_view id);
inline constexpr std::string_view kIndexKey = "ptl:scenarios:presets:index";

// TaskOf builds the task that runs a preset: a new ID and creation time
// are left to the engine.
scenario::Task TaskOf(const Preset& p);

class Store {
 public:
  explicit Store(std::shared_ptr<platform::redis::Client> rdb) : rdb_(std::move(rdb)) {}

  // SavePreset fills in the ID and the timestamps, writes the key and adds
  // the ID to the index; the preset as stored.
  platform::Expected<Preset> SavePreset(const platform::Context& ctx, Preset p);
  // GetPreset: a missing key or a value that does not decode is an error.
  platform::Expected<Preset> GetPreset(const platform::Context& ctx, std::string_view id);
  // ListPresets: every preset of the index whose key holds a valid preset.
  platform::Expected<std::vector<Preset>> ListPresets(const platform::Context& ctx);
  platform::Expected<void> DeletePreset(const platform::Context& ctx, std::string_view id);

 private:
  std::shared_ptr<platform::redis::Client> rdb_;
};

}  // namespace slotd::presets
