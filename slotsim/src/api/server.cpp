#include "slotsim/src/api/server.hpp"

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "platform/json.hpp"
#include "platform/json_answer.hpp"

namespace slotsim::api {

namespace {

using emulator::Button;
using emulator::Controller;
using platform::http::Request;
using platform::http::Response;
using platform::json::Json;
using platform::json::WriteError;
using platform::json::WriteJSON;

constexpr std::array<std::string_view, 5> kStates = {"Deactivated", "Activated", "Edit Numbers",
                                                     "Edit Id", "Assign Id"};
constexpr std::array<std::string_view, 8> kColors = {"Off",    "Red",  "Green", "Blue",
                                                     "Yellow", "Pink", "Cyan",  "White"};
constexpr std::array<Button, 4> kButtons = {Button::kLed, Button::kFun, Button::kMinus,
                                            Button::kArrows};

Json ButtonSet(uint16_t mask) {
  Json j = Json::object();
  for (Button b : kButtons) j[std::string(emulator::ButtonName(b))] = (mask & ButtonMask(b)) != 0;
  return j;
}

Json UnitJSON(const emulator::UnitView& u, std::string_view device_type) {
  const auto& r = u.registers;
  Json j = Json::object();
  j["unit"] = u.id;
  const uint16_t state = r[emulator::kRegState];
  j["state"] = state < kStates.size() ? kStates[state] : std::string_view("Unknown");
  const uint16_t color = r[emulator::kRegColor];
  j["color"] =
      color % 32 == 0 && color / 32 < kColors.size() ? kColors[color / 32] : std::string_view("");
  int64_t number = r[emulator::kRegNumber];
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

// Body parses a JSON object body; an empty body counts as {}.
std::optional<Json> Body(const Request& req) {
  if (req.body.find_first_not_of(" \t\r\n") == std::string::npos) return Json::object();
  auto doc = platform::json::Parse(req.body);
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

std::optional<uint8_t> UnitParam(const Request& req) {
  const std::string s = req.Param("unit");
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 1 || v > 247) return std::nullopt;
  return static_cast<uint8_t>(v);
}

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
    auto view = id ? c_->Unit(*id) : std::nullopt;
    if (!view) return WriteError(res, 404, fmt::format("unit {} not found", req.Param("unit")));
    WriteJSON(res, 200, UnitJSON(*view, c_->DeviceType()));
  }

  // Button actions: press, release, click.
  void Action(Request& req, Response& res, std::string_view action) {
    auto id = UnitParam(req);
    if (!id || !c_->Unit(*id))
      return WriteError(res, 404, fmt::format("unit {} not found", req.Param("unit")));
    auto body = Body(req);
    if (!body) return WriteError(res, 400, "invalid json");
    std::optional<Button> button;
    if (const Json* b = platform::json::FindCI(*body, "button"); b && !b->is_null()) {
      if (b->is_string()) button = emulator::ParseButton(b->get<std::string>());
      if (!button) return WriteError(res, 400, "button must be one of led, fun, minus, arrows");
    } else if (action != "release") {
      return WriteError(res, 400, "button must be one of led, fun, minus, arrows");
    }
    platform::Expected<void> r;
    if (action == "press") r = c_->Press(*id, *button);
    if (action == "click") r = c_->Click(*id, *button);
    if (action == "release") r = c_->Release(*id, button);
    if (!r) return WriteError(res, 404, r.error().Message());
    WriteJSON(res, 200, UnitJSON(*c_->Unit(*id), c_->DeviceType()));
  }

  void Hold(Request& req, Response& res) {
    auto id = UnitParam(req);
    if (!id || !c_->Unit(*id))
      return WriteError(res, 404, fmt::format("unit {} not found", req.Param("unit")));
    auto body = Body(req);
    if (!body) return WriteError(res, 400, "invalid json");
    int64_t steps = 1;
    if (const Json* s = platform::json::FindCI(*body, "steps"); s && !s->is_null()) {
      if (!s->is_number_integer()) return WriteError(res, 400, "steps must be an integer");
      steps = s->get<int64_t>();
    }
    if (auto r = c_->Hold(*id, steps); !r) return WriteError(res, 404, r.error().Message());
    WriteJSON(res, 200, UnitJSON(*c_->Unit(*id), c_->DeviceType()));
  }

  void GetSettings(Request&, Response& res) {
    WriteJSON(res, 200, SettingsJSON(c_->GetSettings()));
  }

  // PostSettings changes the members that are present and keeps the others.
  void PostSettings(Request& req, Response& res) {
    auto body = Body(req);
    if (!body) return WriteError(res, 400, "invalid json");
    emulator::Settings s = c_->GetSettings();
    if (const Json* d = platform::json::FindCI(*body, "delay_ms"); d && !d->is_null()) {
      if (!d->is_number_integer()) return WriteError(res, 400, "invalid json");
      s.delay_ms = d->get<int64_t>();
    }
    if (const Json* e = platform::json::FindCI(*body, "error_rate"); e && !e->is_null()) {
      if (!e->is_number()) return WriteError(res, 400, "invalid json");
      s.error_rate = e->get<double>();
    }
    c_->SetSettings(s);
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
  Json UnitsJSON() const {
    Json list = Json::array();
    for (const auto& u : c_->Units()) list.push_back(UnitJSON(u, c_->DeviceType()));
    return list;
  }

  std::shared_ptr<Controller> c_;
  Ports ports_;
};

}  // namespace

std::shared_ptr<platform::http::Router> BuildRouter(std::shared_ptr<Controller> controller,
                                                    Ports ports) {
  auto router = std::make_shared<platform::http::Router>();
  auto h = std::make_shared<Handlers>(std::move(controller), ports);
  auto bind = [h](void (Handlers::*m)(Request&, Response&)) {
    return [h, m](Request& req, Response& res) { ((*h).*m)(req, res); };
  };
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
