/*
 * Converts presets to and from JSON and keeps them in Redis. Saving and deleting change a preset's
 * key and the index set through one pipeline; listing goes from the index to the keys with one
 * bulk read. The two places can disagree, for instance when one command of a pipeline fails, so
 * listing passes over IDs that lead to no readable preset.
 */
#include "slotd/src/presets/store.hpp"

#include <fmt/format.h>

#include "foundation/config_decode.hpp"
#include "platform/json.hpp"
#include "platform/redis.hpp"

namespace slotd::presets {

namespace {

using foundation::config::FieldTable;
using platform::Expected;
using platform::json::Json;

// The decoding counterpart of ToJson: a new field needs an entry in both, under the same member
// name, or it is lost between saving and loading.
const FieldTable<Preset>& PresetTable() {
  static const FieldTable<Preset> t = FieldTable<Preset>()
                                          .String("id", &Preset::id)
                                          .String("name", &Preset::name)
                                          .String("description", &Preset::description)
                                          .String("mode", &Preset::mode)
                                          .Custom("commands",
                                                  [](Preset& p, const Json& v) -> Expected<void> {
                                                    // The command list has its own decoder; its error is
                                                    // passed up before p.commands is touched.
                                                    auto c = scenario::DecodeTaskCommands(v);
                                                    if (!c) return std::unexpected(c.error());
                                                    p.commands = std::move(*c);
                                                    return {};
                                                  })
                                          .String("highlight_color", &Preset::highlight_color)
                                          .String("base_color", &Preset::base_color)
                                          .Int("timeout_sec", &Preset::timeout_sec)
                                          .String("created_at", &Preset::created_at)
                                          .String("updated_at", &Preset::updated_at);
  return t;
}

// Pipelined commands succeed only when the round trip and every reply do.
Expected<void> allOK(const Expected<std::vector<platform::redis::Reply>>& replies) {
  if (!replies) return std::unexpected(replies.error());
  // The first error reply stands for the whole pipeline, but it does not undo the other commands,
  // which may have taken effect.
  for (const auto& r : *replies)
    if (r.type == platform::redis::Reply::Type::kError) return platform::Fail(r.str);
  return {};
}

}  // namespace

Json ToJson(const Preset& p) {
  Json j = Json::object();
  j["id"] = p.id;
  j["name"] = p.name;
  if (!p.description.empty()) j["description"] = p.description;
  j["mode"] = p.mode;
  // Starting from an array makes a preset without commands write [] instead of null.
  Json cmds = Json::array();
  for (const auto& c : p.commands) cmds.push_back(scenario::ToJson(c));
  j["commands"] = std::move(cmds);
  if (!p.highlight_color.empty()) j["highlight_color"] = p.highlight_color;
  if (!p.base_color.empty()) j["base_color"] = p.base_color;
  if (p.timeout_sec != 0) j["timeout_sec"] = p.timeout_sec;
  if (!p.created_at.empty()) j["created_at"] = p.created_at;
  if (!p.updated_at.empty()) j["updated_at"] = p.updated_at;
  return j;
}

Expected<Preset> DecodePreset(std::string_view text) {
  auto doc = platform::json::Parse(text);
  if (!doc) return std::unexpected(doc.error());
  // Text such as [] or 42 is valid JSON and parses, but holds no members to decode.
  if (!doc->is_object()) return platform::Fail("expected object");
  return PresetTable().DecodeValue(*doc);
}

Expected<void> NormalizeColors(Preset& p) {
  return scenario::NormalizeColors(p.commands, p.highlight_color, p.base_color);
}

// The ID "index" yields exactly kIndexKey; a SET under it would replace the set of IDs with a
// string.
bool ValidID(std::string_view id) { return PresetKey(id) != kIndexKey; }

std::string PresetKey(std::string_view id) { return fmt::format("ptl:scenarios:presets:{}", id); }

// Copies what describes the work; the preset's own ID, description and timestamps stay behind.
scenario::Task TaskOf(const Preset& p) {
  scenario::Task t;
  t.name = p.name;
  t.mode = p.mode;
  t.commands = p.commands;
  t.highlight_color = p.highlight_color;
  t.base_color = p.base_color;
  t.timeout_sec = p.timeout_sec;
  return t;
}

Expected<Preset> Store::SavePreset(const platform::Context& ctx, Preset p) {
  // The ID must be settled before the check and the key, since an empty one would be stored under
  // the bare key prefix.
  if (p.id.empty()) p.id = scenario::NowID();
  if (!ValidID(p.id)) return platform::Fail(fmt::format("invalid preset id: {}", p.id));
  const std::string now = scenario::NowRFC3339();
  // A creation time that comes with the preset is kept, so a caller updating a preset has to pass
  // the old one along or it counts as created now.
  if (p.created_at.empty()) p.created_at = now;
  p.updated_at = now;
  auto pipe = rdb_->NewPipeline();
  // SET replaces the whole value, so saving under an existing ID overwrites that preset, and the
  // SADD then changes nothing.
  pipe.Add({"SET", PresetKey(p.id), platform::json::Dump(ToJson(p))});
  pipe.Add({"SADD", std::string(kIndexKey), p.id});
  if (auto r = allOK(pipe.Exec(ctx)); !r) return std::unexpected(r.error());
  return p;
}

Expected<Preset> Store::GetPreset(const platform::Context& ctx, std::string_view id) {
  auto v = rdb_->Get(ctx, PresetKey(id));
  if (!v) return std::unexpected(v.error());
  return DecodePreset(*v);
}

Expected<std::vector<Preset>> Store::ListPresets(const platform::Context& ctx) {
  auto ids = rdb_->SMembers(ctx, kIndexKey);
  if (!ids) return std::unexpected(ids.error());
  std::vector<Preset> out;
  // Redis rejects MGET without keys, so an empty index has to end here with an empty list.
  if (ids->empty()) return out;
  std::vector<std::string> keys;
  keys.reserve(ids->size());
  for (const auto& id : *ids) keys.push_back(PresetKey(id));
  auto values = rdb_->MGet(ctx, keys);
  if (!values) return std::unexpected(values.error());
  for (const auto& v : *values) {
    // The ID is in the index but its key is gone.
    if (!v) continue;
    // A value that does not decode is dropped without an error, so one damaged preset does not
    // hide the others. Redis sets have no order, so neither has the result.
    if (auto p = DecodePreset(*v); p) out.push_back(std::move(*p));
  }
  return out;
}

// Redis answers DEL and SREM for something absent with 0, which is not an error reply, so deleting
// an unknown ID succeeds.
Expected<void> Store::DeletePreset(const platform::Context& ctx, std::string_view id) {
  auto pipe = rdb_->NewPipeline();
  pipe.Add({"DEL", PresetKey(id)});
  pipe.Add({"SREM", std::string(kIndexKey), std::string(id)});
  return allOK(pipe.Exec(ctx));
}

}  // namespace slotd::presets
