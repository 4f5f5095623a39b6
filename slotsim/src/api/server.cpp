/*
 * Serves the simulator's HTTP API: routes read or change one shared Controller and answer in JSON.
 * BuildRouter binds each API path to a method of a single Handlers object, which decodes the
 * request, calls the controller and renders the result through the JSON helpers. Handlers itself
 * holds only the controller pointer and the ports, so what a request changes lives in the
 * controller and shows in later answers.
 */
#include "slotsim/src/api/server.hpp"

#include <array>

#include <fmt/format.h>

#include "platform/json.hpp"
#include "platform/json_answer.hpp"
#include "slotsim/src/api/requests.hpp"

namespace slotsim::api {

namespace {

using emulator::Button;
using emulator::Controller;
using platform::http::Request;
using platform::http::Response;
using platform::json::Json;
using platform::json::WriteError;
using platform::json::WriteJSON;

// Indexed by the value of the state register, so the order is part of the mapping: 1 reads as
// "Activated".
constexpr std::array<std::string_view, 5> kStates = {"Deactivated", "Activated", "Edit Numbers",
                                                     "Edit Id", "Assign Id"};
// Indexed by the colour register divided by 32, so an entry's position fixes its code: "Green" at
// index 2 stands for 64.
constexpr std::array<std::string_view, 8> kColors = {"Off",    "Red",  "Green", "Blue",
                                                     "Yellow", "Pink", "Cyan",  "White"};
constexpr std::array<Button, 4> kButtons = {Button::kLed, Button::kFun, Button::kMinus,
                                            Button::kArrows};

// Spells a bit mask out as one boolean per button. Buttons whose bit is clear are listed as false,
// so the object has the same keys for any mask.
Json ButtonSet(uint16_t mask) {
  Json j = Json::object();
  for (Button b : kButtons) j[std::string(emulator::ButtonName(b))] = (mask & ButtonMask(b)) != 0;
  return j;
}

// Renders a unit from one view taken by the caller. The decoded members and the raw registers at
// the end come from that same view, so they agree with each other even if the controller changes
// meanwhile.
Json UnitJSON(const emulator::UnitView& u, std::string_view device_type) {
  const auto& r = u.registers;
  Json j = Json::object();
  j["unit"] = u.id;
  const uint16_t state = r[emulator::kRegState];
  j["state"] = state < kStates.size() ? kStates[state] : std::string_view("Unknown");
  const uint16_t color = r[emulator::kRegColor];
  // Only exact multiples of 32 within the table have a name: 96 gives index 3, "Blue", while 40
  // (no multiple) and 256 (index 8, past the end) give an empty string.
  j["color"] =
      color % 32 == 0 && color / 32 < kColors.size() ? kColors[color / 32] : std::string_view("");
  int64_t number = r[emulator::kRegNumber];
  // This device type spreads its number over two 16-bit registers. The sum is made in 64 bits:
  // high 2 and low 5 give 2 * 65536 + 5 = 131077.
  if (device_type == "0Sub_6Count") number += int64_t(r[emulator::kRegNumberHigh]) * 65536;
  j["number"] = number;
  j["sub"] = r[emulator::kRegSub];
  j["fun_hold_counter"] = r[emulator::kRegFunHold];
  j["buttons"] = ButtonSet(r[emulator::kRegButtons]);
  j["held"] = ButtonSet(u.held);
  j["pending"] = ButtonSet(u.pending);
  j["registers"] = Json(std::vector<uint16_t>(r.begin(), r.end()));
  return j;
}

Json SettingsJSON(const emulator::Settings& s) {
  Json j = Json::object();
  j["delay_ms"] = s.delay_ms;
  j["error_rate"] = s.error_rate;
  return j;
}

Json CountersJSON(const emulator::Counters& c) {
  Json j = Json::object();
  j["reads"] = c.reads;
  j["writes"] = c.writes;
  j["broadcasts"] = c.broadcasts;
  j["exceptions"] = c.exceptions;
  j["injected_errors"] = c.injected;
  return j;
}

std::optional<uint8_t> UnitParam(const Request& req) { return ParseUnit(req.Param("unit")); }

class Handlers {
 public:
  Handlers(std::shared_ptr<Controller> c, Ports ports) : c_(std::move(c)), ports_(ports) {}

  void State(Request&, Response& res) {
    Json j = Json::object();
    j["device_type"] = c_->DeviceType();
    j["modbus_port"] = ports_.modbus;
    j["http_port"] = ports_.http;
    j["settings"] = SettingsJSON(c_->GetSettings());
    j["counters"] = CountersJSON(c_->GetCounters());
    j["units"] = UnitsJSON();
    WriteJSON(res, 200, j);
  }

  void Units(Request&, Response& res) { WriteJSON(res, 200, UnitsJSON()); }

  void Unit(Request& req, Response& res) {
    auto id = UnitParam(req);
    // An identifier that does not parse and one the controller does not have both end as an empty
    // view, hence the same 404. The message quotes the route's text, since there may be no parsed
    // number.
    auto view = id ? c_->Unit(*id) : std::nullopt;
    if (!view) return WriteError(res, 404, fmt::format("unit {} not found", req.Param("unit")));
    WriteJSON(res, 200, UnitJSON(*view, c_->DeviceType()));
  }

  // Button actions: press, release, click.
  void Action(Request& req, Response& res, std::string_view action) {
    // The unit is checked before the body, so an unknown unit answers 404 even when the body is
    // malformed too.
    auto id = UnitParam(req);
    if (!id || !c_->Unit(*id))
      return WriteError(res, 404, fmt::format("unit {} not found", req.Param("unit")));
    auto decoded = DecodeAction(req.body, action);
    if (!decoded) return WriteError(res, 400, decoded.error());
    const std::optional<Button> button = *decoded;
    platform::Expected<void> r;
    // DecodeAction lets an empty button through for "release" alone, so press and click can
    // dereference it. Loosening that rule there would break these two lines.
    if (action == "press") r = c_->Press(*id, *button);
    if (action == "click") r = c_->Click(*id, *button);
    // Passes the optional on as it is, because for a release an empty one has a meaning of its
    // own.
    if (action == "release") r = c_->Release(*id, button);
    if (!r) return WriteError(res, 404, r.error().Message());
    // The unit is fetched again after the action, so the answer shows the registers and button
    // sets as the action left them.
    WriteJSON(res, 200, UnitJSON(*c_->Unit(*id), c_->DeviceType()));
  }

  // Follows the same order as Action: unit, then body, then the controller call, and a fresh view
  // for the answer. A body without steps holds for 1.
  void Hold(Request& req, Response& res) {
    auto id = UnitParam(req);
    if (!id || !c_->Unit(*id))
      return WriteError(res, 404, fmt::format("unit {} not found", req.Param("unit")));
    auto steps = DecodeHold(req.body);
    if (!steps) return WriteError(res, 400, steps.error());
    if (auto r = c_->Hold(*id, *steps); !r) return WriteError(res, 404, r.error().Message());
    WriteJSON(res, 200, UnitJSON(*c_->Unit(*id), c_->DeviceType()));
  }

  void GetSettings(Request&, Response& res) {
    WriteJSON(res, 200, SettingsJSON(c_->GetSettings()));
  }

  // PostSettings changes the members that are present and keeps the others.
  void PostSettings(Request& req, Response& res) {
    // The current settings are the starting point, so a body with only delay_ms sends the present
    // error_rate back unchanged.
    auto s = DecodeSettingsChange(req.body, c_->GetSettings());
    if (!s) return WriteError(res, 400, s.error());
    c_->SetSettings(*s);
    // Answers with what the controller now holds, read back from it, not with the decoded request.
    WriteJSON(res, 200, SettingsJSON(c_->GetSettings()));
  }

  void Log(Request&, Response& res) {
    Json list = Json::array();
    for (const auto& e : c_->WriteLog()) {
      Json j = Json::object();
      j["time"] = e.time;
      j["unit"] = e.unit;
      j["address"] = e.address;
      j["values"] = Json(e.values);
      // The member is left out when there is no remote, so a reader of the log has to treat it as
      // optional.
      if (!e.remote.empty()) j["remote"] = e.remote;
      list.push_back(std::move(j));
    }
    WriteJSON(res, 200, list);
  }

  void Reset(Request&, Response& res) {
    c_->Reset();
    Json j = Json::object();
    j["status"] = "ok";
    WriteJSON(res, 200, j);
  }

 private:
  // Shared by the state and the units routes, which therefore list units in the same form and in
  // the controller's order.
  Json UnitsJSON() const {
    Json list = Json::array();
    for (const auto& u : c_->Units()) list.push_back(UnitJSON(u, c_->DeviceType()));
    return list;
  }

  std::shared_ptr<Controller> c_;
  Ports ports_;
};

}  // namespace

// Builds the routes around the given controller. The returned router keeps the handlers, and
// through them the controller, alive, so the caller need not hold on to either.
std::shared_ptr<platform::http::Router> BuildRouter(std::shared_ptr<Controller> controller,
                                                    Ports ports) {
  auto router = std::make_shared<platform::http::Router>();
  auto h = std::make_shared<Handlers>(std::move(controller), ports);
  // Each route's closure copies the shared pointer h. A raw pointer or a reference would dangle
  // once this function returns, since h is a local.
  auto bind = [h](void (Handlers::*m)(Request&, Response&)) {
    return [h, m](Request& req, Response& res) { ((*h).*m)(req, res); };
  };
  // One method serves three routes, told apart by the captured name. The capture is a view, not a
  // copy of the text, so pass string literals here: a temporary string would be gone by the first
  // request.
  auto action = [h](std::string_view name) {
    return [h, name](Request& req, Response& res) { h->Action(req, res, name); };
  };
  // Until the page exists, the root shows the whole state.
  router->Handle("GET", "/", [](Request&, Response& res) {
    res.status = 302;
    res.headers.Set("Location", "/api/state");
  });
  router->Handle("GET", "/api/state", bind(&Handlers::State));
  router->Handle("GET", "/api/units", bind(&Handlers::Units));
  router->Handle("GET", "/api/units/{unit}", bind(&Handlers::Unit));
  router->Handle("POST", "/api/units/{unit}/press", action("press"));
  router->Handle("POST", "/api/units/{unit}/release", action("release"));
  router->Handle("POST", "/api/units/{unit}/click", action("click"));
  router->Handle("POST", "/api/units/{unit}/hold", bind(&Handlers::Hold));
  router->Handle("GET", "/api/settings", bind(&Handlers::GetSettings));
  router->Handle("POST", "/api/settings", bind(&Handlers::PostSettings));
  router->Handle("GET", "/api/log", bind(&Handlers::Log));
  router->Handle("POST", "/api/reset", bind(&Handlers::Reset));
  return router;
}

}  // namespace slotsim::api
