// The embedded page in a real headless Chromium driven over WebDriver: text
// written over Modbus the way the display service writes it is drawn live in
// its colour and brightness, the write shows up in the log table, and the
// settings form and the clear button act on the running program.

#include <gtest/gtest.h>

#include <string>

#include "panelsim/tests/sim.hpp"
#include "tests/support/page_test.hpp"

namespace panelsim::testing {
namespace {

constexpr auto kLimit = std::chrono::seconds(20);
const std::string kEmptyLine = "··············";  // 14 middle dots

class PanelsimPage : public testsupport::PageTestBase<> {
 protected:
  // Expect waits for a page condition; on failure it shows what `show`
  // evaluates to at that moment.
  void Expect(const std::string& expression, const std::string& show = "document.body.innerText") {
    if (browser_.WaitUntil(expression, kLimit)) return;
    auto seen = browser_.Execute("return (" + show + ");");
    ADD_FAILURE() << expression << "\nseen: " << (seen ? seen->dump() : seen.error().Message());
  }

  static std::string Text(const std::string& id) {
    return "document.getElementById('" + id + "').textContent";
  }
  static std::string Value(const std::string& id) {
    return "document.getElementById('" + id + "').value";
  }
  static std::string TextIs(const std::string& id, const std::string& text) {
    return Text(id) + " === " + Json(text).dump();
  }
  static std::string ColorIs(const std::string& id, const std::string& rgb) {
    return "getComputedStyle(document.getElementById('" + id + "')).color === '" + rgb + "'";
  }
  // Cell is the text of column `col` in the log table's first (newest) row.
  static std::string Cell(int col) {
    return "document.querySelector('#log tr')?.children[" + std::to_string(col) + "]?.textContent";
  }
};

TEST_F(PanelsimPage, DrawsModbusWritesAsTheyArriveAndLogsThem) {
  Sim sim;
  ASSERT_TRUE(browser_.Navigate(sim.Url("/ui")));
  Expect("document.title.startsWith('panelsim')", "document.title");
  Expect(TextIs("conn", "Connected"), Text("conn"));
  Expect(TextIs("modbus-port", std::to_string(sim.ModbusPort())), Text("modbus-port"));
  for (const char* line : {"line-top", "line-middle", "line-bottom"})
    Expect(TextIs(line, kEmptyLine), Text(line));
  Expect("document.querySelector('#log td')?.textContent === 'Нет запросов'", Cell(0));

  // The page is already open: everything below arrives over the WebSocket.
  Modbus m(sim.ModbusPort());
  ASSERT_EQ(m.Write(60100, 2), "");  // green
  ASSERT_EQ(m.Write(60101, 4), "");  // blue
  ASSERT_EQ(m.Write(60000, 7), "");
  ASSERT_EQ(m.ShowText(7, "Привет"), 3u);
  // "№" is a Code Page 866 byte (0xFC) of its own; the last register holds
  // "№7" as 0xFC37.
  ASSERT_EQ(m.ShowText(0, "Ряд №7"), 3u);

  // Green and blue at brightness 7: each component times 0.15 + 0.85 * 0.7.
  Expect(TextIs("line-top", "Ряд №7"), Text("line-top"));
  Expect(ColorIs("line-top", "rgb(38, 190, 38)"),
         "getComputedStyle(document.getElementById('line-top')).color");
  Expect(TextIs("line-middle", "Привет"), Text("line-middle"));
  Expect(ColorIs("line-middle", "rgb(38, 76, 190)"),
         "getComputedStyle(document.getElementById('line-middle')).color");
  Expect(TextIs("line-bottom", kEmptyLine), Text("line-bottom"));
  Expect(TextIs("brightness", "7"), Text("brightness"));
  Expect(
      "document.querySelectorAll('#bar i').length === 10 &&"
      " document.querySelectorAll('#bar i.lit').length === 7",
      "document.getElementById('bar').innerHTML");
  Expect(TextIs("color-top", "GREEN") + " && " + TextIs("color-middle", "BLUE") + " && " +
             TextIs("color-bottom", "---"),
         "document.querySelector('.meta').innerText");

  // The log refreshes by itself: the newest row is the last register written.
  Expect(Cell(1) + " === '2' && " + Cell(2) + " === '0xFC37' && " + Cell(3) +
             " === 'text_top' && " + Cell(4) + "?.startsWith('127.0.0.1:')",
         "document.querySelector('#log tr')?.innerText");
  Expect("document.querySelectorAll('#log tr').length === 9",
         "document.querySelectorAll('#log tr').length");
}

TEST_F(PanelsimPage, SettingsFormAndClearButtonActOnTheProgram) {
  Sim sim({"-error-rate", "25"});
  ASSERT_TRUE(browser_.Navigate(sim.Url("/ui")));
  Expect(TextIs("conn", "Connected"), Text("conn"));
  Expect(Value("s-rate") + " === '25'", Value("s-rate"));
  Expect(Value("s-port") + " === '" + std::to_string(sim.ModbusPort()) + "'", Value("s-port"));

  // Saving the form posts it; the program stores the rate as a probability.
  SetField("s-delay", "150");
  SetField("s-rate", "40");
  Click("#settings button[type=submit]");
  Expect(TextIs("settings-notice", "Настройки сохранены"), Text("settings-notice"));
  Json s = sim.GetJson("/api/settings");
  EXPECT_EQ(s["delay_ms"], 150);
  EXPECT_EQ(s["error_rate"], 0.4);
  EXPECT_EQ(s["modbus_port"], sim.ModbusPort());

  // Settings changed elsewhere reach the form over the WebSocket.
  ASSERT_EQ(sim.Do("POST", "/api/settings", R"({"delay_ms": 0})").status, 200);
  Expect(Value("s-delay") + " === '0' && " + Value("s-rate") + " === '0'",
         Value("s-delay") + " + '/' + " + Value("s-rate"));

  // The clear button forgets the text on the display; the log stays.
  Modbus m(sim.ModbusPort());
  m.ShowText(14, "Склад");
  Expect(TextIs("line-bottom", "Склад"), Text("line-bottom"));
  Click("#refresh-log");
  Expect(Cell(3) + " === 'text_bottom'", "document.querySelector('#log tr')?.innerText");
  Click("#reset");
  Expect(TextIs("display-notice", "Дисплей очищен"), Text("display-notice"));
  Expect(TextIs("line-bottom", kEmptyLine), Text("line-bottom"));
  EXPECT_EQ(sim.GetJson("/api/state")["display"]["text_bottom"], "");
  EXPECT_EQ(m.Read(14, 3), (std::vector<uint16_t>{0, 0, 0}));
  Click("#refresh-log");
  Expect(Cell(3) + " === 'text_bottom' && document.querySelectorAll('#log tr').length === 3",
         "document.querySelector('#log')?.innerText");
  EXPECT_EQ(sim.GetJson("/api/log").size(), 3u);
}

}  // namespace
}  // namespace panelsim::testing
