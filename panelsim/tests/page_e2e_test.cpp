// The embedded page in a real headless Chromium: text written over Modbus is
// drawn in its colour and brightness, later writes arrive live, and the
// settings form, the log and the reset button work against the program.

#include <gtest/gtest.h>

#include "panelsim/tests/sim.hpp"
#include "tests/support/browser.hpp"

namespace panelsim::testing {
namespace {

using testsupport::Browser;
constexpr auto kLimit = std::chrono::seconds(20);

class PageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Browser::Available()) GTEST_SKIP() << "chromium or chromedriver is not installed";
    auto started = browser_.Start();
    ASSERT_TRUE(started) << started.error().Message() << "\n" << browser_.DriverLog();
  }

  void Expect(const std::string& expression) {
    std::string last;
    EXPECT_TRUE(browser_.WaitUntil(expression, kLimit, &last))
        << expression << "\nlast value: " << last;
  }

  static std::string Text(const std::string& id, const std::string& want) {
    return "document.getElementById('" + id + "').textContent === '" + want + "'";
  }

  void Click(const std::string& css) {
    auto el = browser_.Find(css);
    ASSERT_TRUE(el) << css << ": " << el.error().Message();
    auto clicked = browser_.Click(*el);
    ASSERT_TRUE(clicked) << css << ": " << clicked.error().Message();
  }

  void SetField(const std::string& id, const std::string& value) {
    auto r = browser_.Execute("document.getElementById(arguments[0]).value = arguments[1];",
                              Json::array({id, value}));
    ASSERT_TRUE(r) << r.error().Message();
  }

  Browser browser_;
};

TEST_F(PageTest, DrawsWhatWasWrittenOverModbusAndFollowsChanges) {
  Sim sim({"-error-rate", "25"});
  Modbus m(sim.ModbusPort());
  ASSERT_EQ(m.Write(60100, 2), "");  // green
  m.ShowText(0, "ABC");
  ASSERT_EQ(m.Write(60000, 7), "");

  ASSERT_TRUE(browser_.Navigate(sim.Url("/ui")));
  Expect("document.title.startsWith('panelsim')");
  Expect(Text("conn", "Connected"));
  Expect(Text("modbus-port", std::to_string(sim.ModbusPort())));
  Expect(Text("line-top", "ABC"));
  // Green at brightness 7: each component times 0.15 + 0.85 * 0.7, rounded.
  Expect("document.getElementById('line-top').style.color === 'rgb(38, 190, 38)'");
  Expect(Text("line-middle", "··············"));
  Expect(Text("brightness", "7"));
  Expect("document.querySelectorAll('#bar i.lit').length === 7");
  Expect("document.getElementById('color-top').textContent === 'GREEN'");
  Expect("document.getElementById('s-rate').value === '25'");

  // A line written after the page loaded arrives over the WebSocket.
  ASSERT_EQ(m.Write(60101, 4), "");  // blue
  m.ShowText(7, "Привет");
  Expect(Text("line-middle", "Привет"));
  Expect("document.getElementById('line-middle').style.color === 'rgb(38, 76, 190)'");

  Click("#refresh-log");
  Expect("document.querySelector('#log tr td:nth-child(4)')?.textContent === 'text_middle'");
  Expect("document.querySelector('#log tr td:nth-child(3)')?.textContent === '0xA5E2'");

  SetField("s-delay", "250");
  SetField("s-rate", "40");
  Click("button[type=submit]");
  Expect(Text("settings-notice", "Настройки сохранены"));
  EXPECT_TRUE(WaitUntil([&] { return sim.GetJson("/api/settings")["delay_ms"] == 250; }));
  EXPECT_EQ(sim.GetJson("/api/settings")["error_rate"], 0.4);
  ASSERT_EQ(sim.Do("POST", "/api/settings", R"({"delay_ms": 0})").status, 200);

  Click("#reset");
  Expect(Text("display-notice", "Дисплей очищен"));
  Expect(Text("line-top", "··············"));
  Expect(Text("brightness", "0"));
}

TEST_F(PageTest, MarksTheConnectionLostAndComesBack) {
  auto sim = std::make_unique<Sim>();
  int http_port = sim->HttpPort();
  int modbus_port = sim->ModbusPort();
  ASSERT_TRUE(browser_.Navigate(sim->Url("/ui")));
  Expect(Text("conn", "Connected"));
  Expect(Text("log", "Нет запросов"));
  sim.reset();
  Expect(Text("conn", "Disconnected"));
  testsupport::Process again(
      testsupport::BinaryPath("panelsim"),
      {"-http-port", std::to_string(http_port), "-modbus-port", std::to_string(modbus_port)});
  ASSERT_TRUE(testsupport::WaitForPort(modbus_port));
  Expect(Text("conn", "Connected"));
  Modbus m(modbus_port);
  m.ShowText(14, "Снова тут");
  Expect(Text("line-bottom", "Снова тут"));
}

}  // namespace
}  // namespace panelsim::testing
