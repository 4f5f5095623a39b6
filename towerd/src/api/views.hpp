#pragma once
// What the read routes and the status hub show: lighthouses with their
// stored states and board status, boards, stream entries. Include from
// source files only (pulls in the JSON library).

#include <string>
#include <vector>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"
#include "towerd/src/config/registry.hpp"

namespace platform::redis {
class Client;
struct StreamEntry;
}  // namespace platform::redis

namespace towerd::api {

using platform::json::Json;

// LighthouseInfos reads the states of the entries in one pipelined round
// trip and returns one LighthouseInfo object per entry, in order.
Json LighthouseInfos(const platform::Context& ctx, platform::redis::Client& rdb,
                     const std::vector<config::LighthouseEntry>& entries);

// Snapshot: the JSON array of every configured lighthouse, as text.
std::string Snapshot(const platform::Context& ctx, platform::redis::Client& rdb,
                     const config::Registry& reg);

// RelayInfos: one RelayInfo per board address.
Json RelayInfos(const platform::Context& ctx, platform::redis::Client& rdb,
                const config::Registry& reg);

Json StreamEntries(const std::vector<platform::redis::StreamEntry>& entries);

}  // namespace towerd::api
