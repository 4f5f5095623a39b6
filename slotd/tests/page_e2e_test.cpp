// The operator console in a real headless Chromium against a running slotd,
// a slotsim bus and Redis, driven the way an operator would.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "slotd/tests/bus_testing.hpp"
#include "tests/support/page_test.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/slotsim_process.hpp"
#include "tests/support/support.hpp"

namespace {

using platform::json::Json;
using slotd::testkit::WaitUntil;
using testsupport::SlotsimProcess;

constexpr auto kLimit = std::chrono::seconds(30);
// A controller nobody answers for: its grid shows every unit offline.
constexpr const char* kDeadIP = "127.0.0.3";

// RunningSlotd is the built service on a free loopback port with the
// configuration the test gives.
class RunningSlotd {
 public:
  explicit RunningSlotd(Json cfg) : port_(testsupport::FreePort()) {
    cfg["api_host"] = "127.0.0.1";
    cfg["api_port"] = port_;
    cfg["telemetry_enabled"] = false;
    cfg["broadcast_delay_ms"] = 50;
    cfg["modbus_timeout_sec"] = 1;
    cfg["monitor_interval_sec"] = 1;
    testsupport::WriteFile(dir_.File("slotd.json"), platform::json::Dump(cfg));
    proc_ = std::make_unique<testsupport::Process>(
        testsupport::BinaryPath("slotd"), std::vector<std::string>{},
        std::map<std::string, std::string>{{"APP_CONFIG", dir_.File("slotd.json")},
                                           {"TELEMETRY_STATE_FILE", dir_.File("t.json")}});
    if (!testsupport::WaitForPort(port_, std::chrono::seconds(30)))
      ADD_FAILURE() << proc_->Output();
  }
  std::string Base() const { return fmt::format("http://127.0.0.1:{}", port_); }
  // Call returns the status and the parsed body (null when not JSON).
  std::pair<int, Json> Call(const std::string& method, const std::string& path,
                            const std::string& body = "") {
    platform::http::ClientRequest req;
    req.method = method;
    req.url = Base() + path;
    req.body = body;
    req.timeout = std::chrono::seconds(30);
    auto res = platform::http::Do(platform::Context::Background(), req);
    if (!res) return {-1, Json(res.error().Message())};
    auto parsed = platform::json::Parse(res->body);
    return {res->status, parsed ? *parsed : Json()};
  }
  Json Get(const std::string& path) { return Call("GET", path).second; }
  std::string Output() const { return proc_->Output(); }

 private:
  testsupport::TempDir dir_;
  int port_;
  std::unique_ptr<testsupport::Process> proc_;
};

class ConsolePage : public testsupport::PageTestBase<testsupport::RedisTest> {
 protected:
  void SetUp() override {
    PageTestBase::SetUp();
    if (IsSkipped()) return;
    sim_ = std::make_unique<SlotsimProcess>(SlotsimProcess::Options{.units = "1-6"});
  }

  // StartService runs slotd over the slotsim bus and a dead controller,
  // with extra settings merged in, and opens the console.
  void StartService(Json extra = Json::object()) {
    Json cfg = {
        {"redis_url", URL()},
        {"controllers",
         Json::array(
             {{{"ip", "127.0.0.1"}, {"port", sim_->ModbusPort()}, {"start_id", 1}, {"end_id", 6}},
              {{"ip", kDeadIP},
               {"port", testsupport::FreePort()},
               {"ids", Json::array({1, 2, 3})}}})}};
    for (auto& [k, v] : extra.items()) cfg[k] = v;
    slotd_ = std::make_unique<RunningSlotd>(cfg);
    ASSERT_TRUE(browser_.Navigate(slotd_->Base() + "/"));
    Expect("document.getElementById('ws-state').textContent === 'подключено'");
  }

  void Expect(const std::string& expression) {
    std::string last;
    EXPECT_TRUE(browser_.WaitUntil(expression, kLimit, &last))
        << expression << "\nlast value: " << last << "\n"
        << (slotd_ ? slotd_->Output() : "");
  }
  // ClickAndRedraw clicks a save button of the configuration tab and waits
  // until the tab has been drawn again from the saved configuration.
  void ClickAndRedraw(const std::string& css) {
    const int before = Script("return +(document.body.dataset.configRenders || 0);").get<int>();
    Click(css);
    Expect("+(document.body.dataset.configRenders || 0) > " + std::to_string(before));
  }
  void Tab(const std::string& name) { Click("#tabs button[data-tab=" + name + "]"); }
  // Type sets an input's value and tells the page, as typing would.
  void Type(const std::string& id, const std::string& value) {
    auto r = browser_.Execute(
        "const e = document.getElementById(arguments[0]); e.value = arguments[1];"
        "e.dispatchEvent(new Event('input', {bubbles: true}));"
        "e.dispatchEvent(new Event('change', {bubbles: true}));",
        Json::array({id, value}));
    ASSERT_TRUE(r) << r.error().Message();
  }
  Json Script(const std::string& body) {
    auto r = browser_.Execute(body);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : Json();
  }
  std::vector<uint16_t> Regs(int unit) {
    auto all =
        (*platform::json::Parse(sim_->Get("/api/units/" + std::to_string(unit))))["registers"]
            .get<std::vector<uint16_t>>();
    all.resize(6);
    return all;
  }
  void SimClick(int unit, const std::string& button) {
    sim_->Post("/api/units/" + std::to_string(unit) + "/click",
               platform::json::Dump(Json{{"button", button}}));
  }

  static Json Events(const Json& hook) { return hook.value("events", Json::array()); }
  static std::string Cell(const std::string& ip, int unit) {
    return fmt::format(".cell[data-ip=\"{}\"][data-unit=\"{}\"]", ip, unit);
  }
  static std::string ToastShows(const std::string& text) {
    return "[...document.querySelectorAll('#toast .toast')].some(t => t.textContent.includes(" +
           platform::json::Dump(Json(text)) + "))";
  }

  std::unique_ptr<SlotsimProcess> sim_;
  std::unique_ptr<RunningSlotd> slotd_;
};

TEST_F(ConsolePage, OverviewLightingLiveEventsAndErrors) {
  StartService();
  // Overview: both controllers, one online; a grid per controller.
  Expect("document.querySelectorAll('#ctrl-body tr').length === 2");
  Expect("document.getElementById('c-ctrl').textContent === '2'");
  Expect("document.getElementById('c-online').textContent === '1'");
  Expect("document.getElementById('c-units').textContent === '9'");
  Expect("document.querySelectorAll('.grid[data-ip=\"127.0.0.1\"] .cell').length === 6");
  Expect("document.querySelectorAll('.grid[data-ip=\"127.0.0.3\"] .cell.offline').length === 3");
  Expect(
      "document.querySelector('#ctrl-body tr[data-ip=\"127.0.0.3\"]').textContent.includes('1-3')");

  // Control: light unit 4 in yellow; slotsim shows it and so does its cell.
  Tab("control");
  Expect("document.getElementById('on-ctrl').value === '127.0.0.1'");
  Expect("document.getElementById('on-ctrl').options[0].textContent === '127.0.0.1:" +
         std::to_string(sim_->ModbusPort()) + " (1-6)'");
  Type("on-unit", "4");
  Type("on-number", "321");
  Type("on-sub", "2");
  Type("on-color", "Yellow");
  Click("#on-btn");
  Expect(ToastShows("Модуль 4 включён"));
  EXPECT_TRUE(
      WaitUntil([&] { return Regs(4) == std::vector<uint16_t>{1, 0, 128, 0, 321, 2}; }, kLimit));
  // A unit that could not be written is shown as a failure, not as lit.
  Type("on-ctrl", kDeadIP);
  Type("on-unit", "2");
  Click("#on-btn");
  Expect(ToastShows("Модуль 2 (127.0.0.3): "));
  EXPECT_EQ(Script("return " + ToastShows("Модуль 2 включён") + ";"), false);
  Type("on-ctrl", "127.0.0.1");
  Tab("overview");
  Expect("document.querySelector('" + Cell("127.0.0.1", 4) + "').classList.contains('on')");
  Expect("document.querySelector('" + Cell("127.0.0.1", 4) + " .nv').textContent === '321/2'");
  Expect("document.getElementById('c-active').textContent === '1'");
  Expect(
      "document.querySelector('.grid-count[data-ip=\"127.0.0.1\"]').textContent === "
      "'(1 активных, 6 всего)'");

  // A health change marks its cell at once.
  testsupport::SharedRedis().Command(
      R"(SET ptl:127.0.0.1:5:health '{"status":"degraded","consecutive_fails":5}')");
  testsupport::SharedRedis().Command(
      R"(PUBLISH ptl:unit_health '{"fails":5,"ip":"127.0.0.1","status":"degraded","type":"unit_health","unit":5}')");
  Expect("document.querySelector('" + Cell("127.0.0.1", 5) + "').classList.contains('degraded')");

  // A press on the bus reaches the events log live.
  Tab("events");
  Expect(
      "[...document.querySelectorAll('#ev-log .ev-line')].some(l => "
      "l.dataset.type === 'unit_health' && l.textContent.includes('127.0.0.1:5'))");
  SimClick(2, "led");
  Expect(
      "[...document.querySelectorAll('#ev-log .ev-line')].some(l => "
      "l.dataset.type === 'button_event' && l.textContent.includes('127.0.0.1:2 btn=led'))");

  // Error answers: the "detail" when there is one, else HTTP and the status.
  Tab("control");
  ASSERT_TRUE(browser_.SetValue("rd-ids", "2, 99"));
  Click("#rd-btn");
  Expect(ToastShows("PTL id 99 not in controller 127.0.0.1"));
  Script("api('GET', '/no/such/route').catch(() => {});");
  Expect(ToastShows("HTTP 404"));
  // A good read fills the table.
  ASSERT_TRUE(browser_.SetValue("rd-ids", ""));
  ASSERT_TRUE(browser_.SetValue("rd-mode", "Activated"));
  Click("#rd-btn");
  Expect(
      "document.querySelectorAll('#rd-body tr').length === 1 && "
      "document.querySelector('#rd-body tr').textContent.includes('321')");
}

// The unit window has no call in flight.
constexpr const char* kIdle = "document.getElementById('unit-modal').dataset.busy === '0'";

TEST_F(ConsolePage, UnitWindowShowsTheUnitAndSimulatesPresses) {
  StartService();
  ASSERT_EQ(
      slotd_
          ->Call(
              "POST", "/turn_on",
              R"({"controller_ip":"127.0.0.1","commands":[{"unit":3,"number":77,"sub":5,"color":"Green"}]})")
          .first,
      200);
  Expect("document.querySelector('" + Cell("127.0.0.1", 3) + "').classList.contains('on')");
  Click(Cell("127.0.0.1", 3));
  Expect("document.getElementById('unit-modal').classList.contains('open')");
  Expect(kIdle);
  Expect(
      "document.getElementById('um-num').textContent.trim() === '77' && "
      "document.getElementById('um-sub').textContent === '05'");
  Expect("!document.getElementById('um-display').classList.contains('inactive')");
  Expect("document.getElementById('um-dev').textContent.includes('2Sub_4Count')");
  // The mock-up follows the inputs as they are typed.
  Type("um-number", "1234");
  Expect("document.getElementById('um-num').textContent === '1234'");

  // The function button: a simulated press reaches the live log.
  Click(".um-btn[data-btn=fun]");
  Expect(kIdle);
  Expect(
      "[...document.querySelectorAll('#ev-log .ev-line')].some(l => "
      "l.textContent.includes('127.0.0.1:3 btn=fun'))");

  // Turning on from the window writes the typed values in the chosen colour.
  Type("um-number", "42");
  Type("um-subin", "7");
  Type("um-color", "Blue");
  Click("#um-on");
  Expect(kIdle);
  EXPECT_TRUE(
      WaitUntil([&] { return Regs(3) == std::vector<uint16_t>{1, 0, 96, 0, 42, 7}; }, kLimit));

  // The lamp button switches the unit off.
  Click(".um-btn[data-btn=led]");
  EXPECT_TRUE(WaitUntil([&] { return Regs(3)[0] == 0; }, kLimit));
  Expect("document.getElementById('um-display').classList.contains('inactive')");
  Click("#um-close");
  Expect("!document.getElementById('unit-modal').classList.contains('open')");
  Expect("!document.querySelector('" + Cell("127.0.0.1", 3) + "').classList.contains('on')");
}

TEST_F(ConsolePage, TaskProgressCancelAndAnalytics) {
  StartService();
  auto [st, task] =
      slotd_->Call("POST", "/scenarios/tasks",
                   R"({"name":"Заказ 7","mode":"confirm","commands":[)"
                   R"({"controller_ip":"127.0.0.1","unit":1,"number":2,"color":"Red"},)"
                   R"({"controller_ip":"127.0.0.1","unit":2,"number":3,"color":"Yellow"}]})");
  ASSERT_EQ(st, 201) << task;
  const std::string id = task["id"].get<std::string>();
  const std::string row = "#tasks-body tr[data-id=\"" + id + "\"]";

  Tab("scenarios");
  Expect("document.querySelector('" + row + " .prog-text')?.textContent === '0 / 2'");
  Expect("document.querySelector('" + row + "').textContent.includes('Заказ 7')");
  SimClick(1, "led");
  Expect("document.querySelector('" + row + " .prog-text')?.textContent === '1 / 2'");
  Click(row + " .cancel");
  Expect("document.querySelector('" + row + "') === null");
  EXPECT_TRUE(WaitUntil(
      [&] { return slotd_->Get("/scenarios/tasks/" + id).value("state", "") == "cancelled"; },
      kLimit));
  Click("#tlog-load");
  Expect("document.querySelector('#task-log .tcard.cancelled[data-id=\"" + id +
         "\"]')?.textContent.includes('1 / 2')");

  // Analytics draws its charts from /stats.
  const Json stats = slotd_->Get("/stats");
  ASSERT_TRUE(stats.contains("colors"));
  Tab("analytics");
  Expect("document.getElementById('st-act').textContent === '" +
         std::to_string(stats["total_activations"].get<int>()) + "'");
  for (const auto& [color, count] : stats["colors"].items()) {
    Expect("document.querySelector('#ch-colors .bar[data-key=\"" + color +
           "\"]')?.dataset.value === '" + count.get<std::string>() + "'");
  }
  Expect("document.querySelectorAll('#ch-hourly .bar').length === 24");
  Expect("[...document.querySelectorAll('#ch-hourly .bar')].some(b => +b.dataset.value > 0)");
  Expect("document.querySelector('#ch-ctrls .bar[data-key=\"127.0.0.1\"]') !== null");
  Expect("document.querySelectorAll('#top-units tr').length >= 2");
  Script("window.confirm = () => true;");
  Click("#st-reset");
  Expect("document.getElementById('st-act').textContent === '0'");
  EXPECT_EQ(slotd_->Get("/stats")["total_activations"], 0);
}

TEST_F(ConsolePage, DemoStartsFromTheConsoleAndStopsFromTheTaskList) {
  StartService();
  Tab("scenarios");
  Expect("[...document.getElementById('demo-ctrl').options].some(o => o.value === '127.0.0.1')");
  Type("demo-prog", "show_ids");
  Type("demo-ctrl", "127.0.0.1");
  Click("#demo-start");
  Expect(ToastShows("Демо запущено: demo-show_ids-"));
  const std::string row = "#tasks-body tr[data-id^=\"demo-show_ids-\"]";
  Expect("document.querySelector('" + row +
         "')?.textContent.includes('Demo: show_ids on 127.0.0.1')");
  // Each unit shows its own ID until the demo is stopped.
  for (int u = 1; u <= 6; ++u)
    EXPECT_TRUE(WaitUntil([&] { return Regs(u)[0] == 1 && Regs(u)[4] == u; }, kLimit)) << u;

  Click(row + " .cancel");
  Expect("document.querySelector('" + row + "') === null");
  for (int u = 1; u <= 6; ++u) EXPECT_TRUE(WaitUntil([&] { return Regs(u)[0] == 0; }, kLimit)) << u;
  EXPECT_TRUE(WaitUntil([&] { return slotd_->Get("/scenarios/tasks").empty(); }, kLimit));
}

TEST_F(ConsolePage, ConfigurationSavesSettingsWebhooksAndTelemetry) {
  const Json unit_events = Json::array({"unit_degraded", "unit_unreachable", "unit_recovered"});
  StartService(
      {{"poll_interval_ms", 200},
       {"webhooks", Json::array({{{"url", "http://127.0.0.1:9/units"}, {"events", unit_events}},
                                 {{"url", "http://127.0.0.1:9/mixed"},
                                  {"events", Json::array({"button", "shelf_renamed"})}}})}});
  Tab("config");
  // Drawn once on load and once more on opening the tab.
  Expect("+(document.body.dataset.configRenders || 0) >= 2");
  Expect("document.getElementById('cf-poll').value === '200'");
  Expect("document.querySelectorAll('#gw-list .wh-row').length === 2");
  // The unit events have boxes of their own, ticked for the first hook and
  // nothing else.
  Expect(
      "[...document.querySelectorAll('#gw-list .wh-row')[0].querySelectorAll('.wh-ev:checked')]"
      ".map(c => c.dataset.ev).join() === 'unit_degraded,unit_unreachable,unit_recovered'");
  Expect(
      "document.querySelectorAll('#gw-list .wh-row')[0].querySelectorAll('.wh-ev').length === 10");
  Expect("document.querySelectorAll('#gw-list .wh-row')[1].textContent.includes('shelf_renamed')");

  // Saving unchanged keeps both lists, the unknown name included.
  ClickAndRedraw("#gw-save");
  Expect(ToastShows("Вебхуки сохранены"));
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto hooks = slotd_->Get("/config")["webhooks"];
        return hooks.size() == 2 && Events(hooks[0]) == unit_events &&
               Events(hooks[1]) == Json::array({"button", "shelf_renamed"});
      },
      kLimit))
      << slotd_->Get("/config")["webhooks"];

  // Every box ticked means every event: stored as an empty list, shown
  // ticked again after a reload.
  Script(
      "document.querySelectorAll('#gw-list .wh-row')[0].querySelectorAll('.wh-ev')"
      ".forEach(c => c.checked = true);");
  ClickAndRedraw("#gw-save");
  EXPECT_TRUE(WaitUntil(
      [&] { return Events(slotd_->Get("/config")["webhooks"][0]) == Json::array(); }, kLimit));
  ASSERT_TRUE(browser_.Navigate(slotd_->Base() + "/#config"));
  Expect(
      "document.querySelectorAll('#gw-list .wh-row').length === 2 && "
      "document.querySelectorAll('#gw-list .wh-row')[0].querySelectorAll('.wh-ev:checked')"
      ".length === 10");

  // No box ticked would mean every event too: the page refuses it.
  Script(
      "document.querySelectorAll('#gw-list .wh-row')[0].querySelectorAll('.wh-ev')"
      ".forEach(c => c.checked = false);");
  Click("#gw-save");
  Expect(ToastShows("отметьте хотя бы одно событие"));
  EXPECT_EQ(Events(slotd_->Get("/config")["webhooks"][0]), Json::array());

  // Settings are saved in one request and shown again.
  Type("cf-poll", "300");
  Type("cf-apply", "12");
  ClickAndRedraw("#cf-save");
  Expect(ToastShows("Параметры сохранены"));
  EXPECT_TRUE(WaitUntil([&] { return slotd_->Get("/config")["poll_interval_ms"] == 300; }, kLimit));
  EXPECT_EQ(slotd_->Get("/config")["apply_timeout_sec"], 12);

  // A controller's ID list and a webhook of its own.
  const std::string ctl = "#cc-table tbody[data-ip=\"127.0.0.3\"]";
  Script("document.querySelector('" + ctl + " .cc-ids').value = '1-2, 5';");
  Script("document.querySelector('" + ctl + " .cc-type').value = '0Sub_4Count';");
  Click(ctl + " .cc-addhook");
  Script(
      "const r = document.querySelector('" + ctl +
      " .wh-row'); r.querySelector('.wh-url').value = 'http://127.0.0.1:9/c';"
      "r.querySelectorAll('.wh-ev').forEach(c => c.checked = c.dataset.ev === 'unit_recovered');");
  ClickAndRedraw(ctl + " .cc-save");
  Expect(ToastShows("Контроллер 127.0.0.3 сохранён"));
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto c = slotd_->Get("/config")["controllers"][1];
        return c["ids"] == Json::array({1, 2, 5}) && c["device_type"] == "0Sub_4Count" &&
               c["webhooks"].size() == 1 && c["webhooks"][0]["url"] == "http://127.0.0.1:9/c" &&
               Events(c["webhooks"][0]) == Json::array({"unit_recovered"});
      },
      kLimit))
      << slotd_->Get("/config")["controllers"];
  Expect("document.querySelector('" + ctl + " .cc-ids').value === '1-2, 5'");
  Expect("document.querySelector('" + ctl + " .cc-type').value === '0Sub_4Count'");

  // A controller addressed by a range keeps its range when saved, so that
  // ID assignment still works on it; a list with a gap becomes a list.
  const std::string ranged = "#cc-table tbody[data-ip=\"127.0.0.1\"]";
  Expect("document.querySelector('" + ranged + " .cc-ids').value === '1-6'");
  ClickAndRedraw(ranged + " .cc-save");
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto c = slotd_->Get("/config")["controllers"][0];
        return c["start_id"] == 1 && c["end_id"] == 6 && !c.contains("ids");
      },
      kLimit))
      << slotd_->Get("/config")["controllers"];
  auto assign =
      slotd_->Call("POST", "/assign_ids", R"({"controller_ip":"127.0.0.1","command":"start"})");
  EXPECT_EQ(assign.first, 200) << assign.second;
  EXPECT_EQ(slotd_->Call("POST", "/assign_ids", R"({"controller_ip":"127.0.0.1","command":"stop"})")
                .second["status"],
            "stopped");
  Script("document.querySelector('" + ranged + " .cc-ids').value = '2-4';");
  ClickAndRedraw(ranged + " .cc-save");
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto c = slotd_->Get("/config")["controllers"][0];
        return c["start_id"] == 2 && c["end_id"] == 4 && !c.contains("ids");
      },
      kLimit))
      << slotd_->Get("/config")["controllers"];
  Script("document.querySelector('" + ranged + " .cc-ids').value = '1, 3';");
  ClickAndRedraw(ranged + " .cc-save");
  EXPECT_TRUE(WaitUntil(
      [&] {
        return slotd_->Get("/config")["controllers"][0]["ids"] == Json::array({1, 3});
      },
      kLimit))
      << slotd_->Get("/config")["controllers"];

  // About: the version and the telemetry box.
  Tab("about");
  Expect("document.getElementById('ab-version').textContent === 'slotd 3.0'");
  Expect("document.getElementById('ab-tel').checked === false");
  Click("#ab-tel");
  EXPECT_TRUE(
      WaitUntil([&] { return slotd_->Get("/config")["telemetry_enabled"] == true; }, kLimit));
}

}  // namespace
