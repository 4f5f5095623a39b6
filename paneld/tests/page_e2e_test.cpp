// The console in a real headless Chromium against a running paneld, panelsim
// displays and Redis.

#include <gtest/gtest.h>

#include "paneld/tests/service.hpp"
#include "tests/support/page_test.hpp"

namespace paneld::testing {
namespace {

// Works the console as an operator would, by clicking and typing in the browser, and checks the
// outcome on the page and behind it. Page checks are JavaScript expressions polled until they hold
// or this limit passes, since the page updates on its own time. The other side is read from the
// service's routes or the simulator's state, so a page that merely claims success does not pass.
// Each test is one long session whose steps build on the displays, fields and tab left by the
// steps before, so their order matters.
constexpr auto kLimit = std::chrono::seconds(30);

// The static helpers only build expression text; nothing is evaluated until it goes to Expect.
class ConsolePage : public testsupport::PageTestBase<testsupport::RedisTest> {
 protected:
  // A timeout is recorded without ending the test, so later steps still run. The show expression
  // is evaluated only then, to put what the page really held into the failure message.
  void Expect(const std::string& expression, const std::string& show = "document.body.innerText") {
    if (browser_.WaitUntil(expression, kLimit)) return;
    auto seen = browser_.Execute("return (" + show + ");");
    ADD_FAILURE() << expression << "\nseen: " << (seen ? seen->dump() : seen.error().Message());
  }
  // The assertion leaves only this helper, not the calling test, which goes on with the field as
  // it is.
  void Type(const std::string& css, const std::string& text) {
    auto r = browser_.TypeInto(css, text);
    ASSERT_TRUE(r) << r.error().Message();
  }
  void Tab(const std::string& name) { Click("#tabs button[data-tab=" + name + "]"); }
  // The text must match in full, but any toast on the page will do, so older ones still showing do
  // no harm. Json's dump turns the text into a quoted, escaped JavaScript literal.
  void ExpectToast(const std::string& text) {
    Expect("[...document.querySelectorAll('#toast .toast')].some(t => t.textContent === " +
               Json(text).dump() + ")",
           "document.getElementById('toast').innerText");
  }
  static std::string Value(const std::string& id) {
    return "document.getElementById('" + id + "').value";
  }
  // The comparison is strict and a field's value is a string, so numbers are passed as text, such
  // as "10".
  static std::string ValueIs(const std::string& id, const std::string& v) {
    return Value(id) + " === " + Json(v).dump();
  }
  static std::string TextHas(const std::string& id, const std::string& text) {
    return "document.getElementById('" + id + "').textContent.includes(" + Json(text).dump() + ")";
  }
};

TEST_F(ConsolePage, DialogShowsAndSendsWhatTheDisplayHas) {
  Sim sim;
  Service svc(URL(), {.displays = {{"127.0.0.1", sim.ModbusPort()}}});
  // Set with a general colour and no brightness: the display shows green
  // lines at brightness 10.
  ASSERT_EQ(svc.Do("PUT", "/displays/127.0.0.1/state",
                   R"({"on":true,"text_top":"OLD","text_middle":"M","color":"green"})")
                .status,
            200);
  ASSERT_TRUE(browser_.Navigate("http://127.0.0.1:" + std::to_string(svc.Port()) + "/"));
  Expect("document.querySelector('header h1').textContent === 'paneld'");
  Expect("document.querySelector('header').textContent.includes('Управление дисплеями')");
  Expect(
      "[...document.querySelectorAll('#tabs button')].map(b => b.textContent).join('|') === "
      "'Dashboard|Управление дисплеем|Конфигурация|История и диагностика|Метрики|Демо|О "
      "приложении'");
  Expect("document.getElementById('stat-total').textContent === '1'");
  Expect(
      "document.querySelector('#dash-body tr[data-ip=\"127.0.0.1\"]')?.textContent.includes('"
      "Онлайн')");
  Expect(
      "document.querySelector('#dash-body tr[data-ip=\"127.0.0.1\"] .line-top').textContent "
      "=== 'OLD'");

  Tab("control");
  Expect(ValueIs("ctl-display", "127.0.0.1"));
  Expect(TextHas("ctl-display", "127.0.0.1:" + std::to_string(sim.ModbusPort())));
  Expect(ValueIs("ctl-top", "OLD"));
  // The one general colour has to be spread over the three line selectors, which use upper-case
  // names although the request said "green".
  for (const char* id : {"ctl-color-top", "ctl-color-middle", "ctl-color-bottom"})
    Expect(ValueIs(id, "GREEN"), Value(id));
  Expect(ValueIs("ctl-brightness", "10"), Value("ctl-brightness"));

  // Only the text changes: colours and brightness stay as they were.
  SetField("ctl-top", "");
  // The field was emptied just before, so these two letters are its whole content.
  Type("#ctl-top", "HI");
  Expect("document.getElementById('pv-top').textContent === 'HI'");
  Click("#btn-send");
  ExpectToast("Отправлено и синхронизировано");
  Json d = sim.GetJson("/api/state")["display"];
  EXPECT_EQ(d["text_top"], "HI");
  EXPECT_EQ(d["text_middle"], "M");
  // Value 2 is the green set through the route at the start; a form that had loaded other defaults
  // would overwrite it here.
  EXPECT_EQ(d["color_top"]["value"], 2);
  EXPECT_EQ(d["color_middle"]["value"], 2);
  EXPECT_EQ(d["brightness"], 10);

  // Nine characters typed on the top line: the field keeps eight and the
  // counter warns.
  SetField("ctl-top", "");
  Type("#ctl-top", "ABCDEFGHI");
  // The ninth character, I, is dropped rather than an earlier one.
  Expect(ValueIs("ctl-top", "ABCDEFGH"), Value("ctl-top"));
  Expect("document.getElementById('cnt-top').classList.contains('warn')");

  // A refused state lists its field errors under the form.
  SetField("ctl-middle", "5 €");
  // Three characters are well within the length limit, so it is the euro sign that gets the line
  // refused.
  Click("#btn-send");
  ExpectToast("Ошибка валидации");
  Expect(TextHas("ctl-errors", "validation failed"),
         "document.getElementById('ctl-errors').innerText");
  Expect(TextHas("ctl-errors", "text_middle"), "document.getElementById('ctl-errors').innerText");

  // What was sent is on the emulated display's own page.
  ASSERT_TRUE(browser_.Navigate(sim.Url("/ui")));
  // Still HI: the top field held ABCDEFGH when the last state was refused, and none of it reached
  // the display.
  Expect("document.getElementById('line-top').textContent.includes('HI')",
         "document.getElementById('line-top').textContent");
}

TEST_F(ConsolePage, ConfigurationImportScanDemoAndTelemetry) {
  const int port = testsupport::FreePort();
  // The scan tries one port over a whole range, so the simulator needs an address of its own and a
  // port known beforehand.
  AddressedSim a("127.0.0.2", port);
  Service svc(URL(), {});
  ASSERT_TRUE(browser_.Navigate("http://127.0.0.1:" + std::to_string(svc.Port()) + "/"));
  Expect("document.getElementById('dash-body').textContent === 'Нет дисплеев'");
  Expect("document.getElementById('stat-total').textContent === '0'");
  Tab("control");
  Expect("document.getElementById('ctl-display').textContent === 'Нет дисплеев'");
  Click("#btn-send");
  ExpectToast("Выберите дисплей");

  // Import a list: a header, two displays and a line that is no address.
  Tab("config");
  Expect("document.getElementById('cfg-list').textContent === 'Нет настроенных дисплеев'");
  testsupport::TempDir dir;
  const std::string csv = dir.File("displays.csv");
  testsupport::WriteFile(csv, "ip,port\n127.0.0.7," + std::to_string(port) +
                                  "\n127.0.0.8\n# a comment\nnot-an-address,1\n");
  Type("#import-file", csv);
  Click("#btn-import");
  ExpectToast("Импортировано: 2 дисплеев");
  Expect(TextHas("import-result", "line 4: invalid IP 'not-an-address'"),
         "document.getElementById('import-result').innerText");
  Expect("document.querySelectorAll('#cfg-list .cfg-item').length === 2");

  // Remove one, confirming the question.
  ASSERT_TRUE(browser_.Execute("window.confirm = () => true; return 1;"));
  // The page's confirm was replaced after loading, because a real dialog would block the script; a
  // new navigation would bring it back.
  Click("#cfg-list .btn-remove[data-ip=\"127.0.0.8\"]");
  ExpectToast("Дисплей 127.0.0.8 удалён");
  Expect("document.querySelectorAll('#cfg-list .cfg-item').length === 1");

  // Scan a loopback range: only the listening display is found.
  SetField("scan-cidr", "127.0.0.0/28");
  SetField("scan-port", std::to_string(port));
  Click("#btn-scan");
  Expect("document.querySelectorAll('#scan-result .scan-item').length > 0",
         "document.getElementById('scan-result').innerText");
  // 127.0.0.7 is configured, so it is listed too.
  Expect(
      "[...document.querySelectorAll('#scan-result .scan-item')].map(e => e.dataset.ip).sort()"
      ".join() === '127.0.0.2,127.0.0.7'",
      "document.getElementById('scan-result').innerText");
  Click("#scan-result .btn-scan-add[data-ip=\"127.0.0.2\"]");
  ExpectToast("Дисплей 127.0.0.2 добавлен");
  Expect("document.querySelectorAll('#cfg-list .cfg-item').length === 2");

  // Add one by hand, port left at its default.
  SetField("add-ip", "127.0.0.9");
  Click("#btn-add");
  ExpectToast("Дисплей 127.0.0.9 добавлен");
  EXPECT_TRUE(WaitFor([&] { return svc.GetJson("/displays").size() == 3; }));
  EXPECT_EQ(svc.GetJson("/displays")[2]["port"], 502);

  // Demo: every display shows its number and address until stopped.
  Tab("demo");
  Expect("document.querySelectorAll('#demo-list .demo-card').length === 10");
  Expect(
      "document.querySelector('.demo-card[data-program=show_info]').textContent.includes("
      "'Каждый дисплей показывает свой IP и номер')");
  Click(".btn-demo-run[data-program=show_info]");
  ExpectToast("Запущена: show_info");
  Expect("!document.getElementById('demo-running').hidden");
  // Only the prefix is fixed; the rest of the id differs from run to run.
  Expect(TextHas("demo-running-id", "ID: demo-show_info-"));
  EXPECT_TRUE(WaitFor([&] {
    Json d = a.Display();
    return d["text_top"] == "#2" && d["text_middle"] == "127.0.0.2";
  })) << a.Display().dump();
  Click("#btn-demo-stop");
  ExpectToast("Демо остановлено");
  // Polled, as the toast does not prove that the blanking has reached the registers yet.
  EXPECT_TRUE(WaitFor([&] { return a.Display()["text_top"] == ""; }));

  // Telemetry is off in this configuration: the box shows it and switches it.
  Tab("about");
  Expect("document.getElementById('tel-enabled').checked === false");
  Click("#tel-enabled");
  ExpectToast("Телеметрия включена");
  EXPECT_EQ(svc.GetJson("/telemetry")["enabled"], true);
}

}  // namespace
}  // namespace paneld::testing
