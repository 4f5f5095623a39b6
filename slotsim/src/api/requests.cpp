/*
 * Turns request bodies and the unit segment of a route into typed values, or into the message of a
 * refusal. The three body decoders go through ParseBody first, then look up members by name, and
 * treat a member that is null like one that is missing. No state is kept between calls.
 */
#include "slotsim/src/api/requests.hpp"

#include <charconv>

namespace slotsim::api {

using platform::json::Json;

namespace {

constexpr std::string_view kButtonMessage = "button must be one of led, fun, minus, arrows";

}  // namespace

std::optional<Json> ParseBody(std::string_view body) {
  // find_first_not_of also gives npos for an empty view, so a POST without a body decodes as {}
  // and meets the defaults below.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return Json::object();
  auto doc = platform::json::Parse(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

std::optional<uint8_t> ParseUnit(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The pointer check refuses trailing text: "12a" parses as 12 but stops before the "a". "0" and
  // "248" fail the range, which also keeps the cast to uint8_t lossless.
  if (ec != std::errc() || p != s.data() + s.size() || v < 1 || v > 247) return std::nullopt;
  return static_cast<uint8_t>(v);
}

Decoded<std::optional<emulator::Button>> DecodeAction(std::string_view body,
                                                      std::string_view action) {
  auto doc = ParseBody(body);
  if (!doc) return std::unexpected("invalid json");
  std::optional<emulator::Button> button;
  if (const Json* b = platform::json::FindCI(*doc, "button"); b && !b->is_null()) {
    // A value that is no string, or a name ParseButton does not know, leaves button empty and gets
    // the same message.
    if (b->is_string()) button = emulator::ParseButton(b->get<std::string>());
    if (!button) return std::unexpected(std::string(kButtonMessage));
  } else if (action != "release") {
    return std::unexpected(std::string(kButtonMessage));
  }
  return button;
}

Decoded<int64_t> DecodeHold(std::string_view body) {
  auto doc = ParseBody(body);
  if (!doc) return std::unexpected("invalid json");
  int64_t steps = 1;
  if (const Json* s = platform::json::FindCI(*doc, "steps"); s && !s->is_null()) {
    if (!s->is_number_integer()) return std::unexpected("steps must be an integer");
    steps = s->get<int64_t>();
  }
  return steps;
}

// Works on its own copy of the settings, so a body refused at its second member changes nothing
// for the caller.
Decoded<emulator::Settings> DecodeSettingsChange(std::string_view body,
                                                 emulator::Settings current) {
  auto doc = ParseBody(body);
  if (!doc) return std::unexpected("invalid json");
  if (const Json* d = platform::json::FindCI(*doc, "delay_ms"); d && !d->is_null()) {
    if (!d->is_number_integer()) return std::unexpected("invalid json");
    current.delay_ms = d->get<int64_t>();
  }
  if (const Json* e = platform::json::FindCI(*doc, "error_rate"); e && !e->is_null()) {
    if (!e->is_number()) return std::unexpected("invalid json");
    current.error_rate = e->get<double>();
  }
  return current;
}

}  // namespace slotsim::api
