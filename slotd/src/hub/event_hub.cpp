/*
 * Turns Redis channel messages into WebSocket frames and hands each one to the connected clients.
 * Run sits in the Redis listener and passes what arrives through Frame to clients_, while the
 * callbacks built by Handlers add and remove sessions in that same set. The two sides share
 * nothing but clients_, so a client gets only what is broadcast while it is joined.
 */
#include "slotd/src/hub/event_hub.hpp"

#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/redis.hpp"
#include "slotd/src/events/env.hpp"
#include "slotd/src/ptl/keys.hpp"

namespace slotd::hub {

namespace log = platform::log;
namespace http = platform::http;
using platform::Context;

namespace {

// A client that sends nothing, not even a pong, for this long is gone.
constexpr std::chrono::seconds kReadTimeout{90};
// A frame that cannot be written within this drops the client.
constexpr std::chrono::seconds kWriteTimeout{10};
// Must stay well below kReadTimeout: a client that only listens is heard from through its pongs,
// and at 30 s it has several chances to answer before the 90 s run out.
constexpr std::chrono::seconds kPingInterval{30};
// Frames queued for one client beyond this drop it.
constexpr size_t kMaxQueue = 1024;
constexpr std::chrono::seconds kResubscribeDelay{1};

}  // namespace

// A button payload that does not parse as JSON gives no frame, so Run skips it and goes on
// listening.
std::optional<std::string> EventHub::Frame(std::string_view channel, const std::string& payload) {
  if (channel == keys::kButtonEventsChannel) {
    auto doc = platform::json::Parse(payload);
    if (!doc) return std::nullopt;
    platform::json::Json env = platform::json::Json::object();
    env["data"] = std::move(*doc);
    env["type"] = "button_event";
    return platform::json::Dump(env);
  }
  // Forwarded as received, without a parse, so clients see the publisher's exact text.
  if (channel == keys::kScenarioEventsChannel || channel == keys::kUnitHealthChannel)
    return payload;
  return std::nullopt;
}

platform::Expected<void> EventHub::Run(const Context& ctx) {
  log::Info("websocket hub started");
  const std::vector<std::string> channels{std::string(keys::kButtonEventsChannel),
                                          std::string(keys::kScenarioEventsChannel),
                                          std::string(keys::kUnitHealthChannel)};
  platform::redis::ListenOptions listen;
  listen.channels = channels;
  listen.subscribe_failed = "websocket hub subscribe failed";
  listen.subscribe_failed_level = log::Level::kWarn;
  listen.subscribe_retry = kResubscribeDelay;
  listen.receive_retry = kResubscribeDelay;
  platform::redis::Listen(ctx, rdb_, listen, [&](const platform::redis::Message& msg) {
    if (auto frame = Frame(msg.channel, msg.payload)) clients_.Broadcast(*frame);
  });
  // Comes after Listen has returned, so this loop broadcasts nothing more once the clients are
  // closed.
  clients_.CloseAll();
  log::Info("websocket hub stopped");
  return std::unexpected(events::StopError(ctx));
}

http::WsHandlers EventHub::Handlers() {
  http::WsHandlers ws;
  ws.options.read_timeout = kReadTimeout;
  ws.options.write_timeout = kWriteTimeout;
  ws.options.ping_interval = kPingInterval;
  ws.options.max_queue = kMaxQueue;
  ws.on_open = [this](const std::shared_ptr<http::WsSession>& s, const http::Request&) {
    log::Info("ws client connected", {{"remote", s->RemoteAddr()}});
    clients_.Join(s);
  };
  ws.on_message = [](const std::shared_ptr<http::WsSession>&, std::string) {};
  ws.on_close = [this](const std::shared_ptr<http::WsSession>& s) {
    clients_.Leave(*s);
    log::Info("ws client disconnected", {{"remote", s->RemoteAddr()}});
  };
  ws.on_upgrade_error = [](const http::Request&, const std::string& error) {
    log::Error("ws upgrade failed", {{"error", error}});
  };
  return ws;
}

}  // namespace slotd::hub
