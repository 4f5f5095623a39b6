// The embedded page in a real headless Chromium: it draws the board, switches
// outputs through the board's own interface, follows changes made by others
// and comes back after the board restarts.

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "platform/json.hpp"
#include "switchsim/tests/board.hpp"
#include "tests/support/page_test.hpp"

namespace switchsim::testing {
namespace {

using platform::json::Json;

constexpr auto kLimit = std::chrono::seconds(20);

class PageTest : public testsupport::PageTestBase<> {
 protected:
  // WaitForState polls the board until output `index` is `on`.
  static bool WaitForOutput(const Board& b, int index, bool on) {
    auto until = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < until) {
      if (b.State()["outputs"][std::to_string(index)] == on) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  static std::string CellOn(int index) {
    return "document.querySelector('#out-" + std::to_string(index) +
           "')?.classList.contains('on') === true";
  }
  static std::string CellOff(int index) {
    return "document.querySelector('#out-" + std::to_string(index) +
           "')?.classList.contains('on') === false";
  }
};

TEST_F(PageTest, DrawsSwitchesAndFollowsTheBoard) {
  Board b;
  ASSERT_TRUE(b.Switch(6, true).status == 200);
  ASSERT_TRUE(browser_.Navigate(b.Url("/ui")));

  Expect("document.title === 'switchsim'");
  Expect("document.querySelectorAll('#outputs .cell').length === 8");
  Expect("document.getElementById('conn').textContent === 'Connected'");
  Expect("document.getElementById('port').textContent === '" + std::to_string(b.Port()) + "'");
  Expect(CellOn(6));
  Expect(CellOff(0));
  Expect("document.getElementById('auth_user').value === 'admin'");
  Expect("document.getElementById('num_outputs').value === '8'");
  Expect("[...document.querySelectorAll('#log td')].some(td => td.textContent === 'ON')");

  // A click switches the output through the switching interface.
  Click("#out-3");
  EXPECT_TRUE(WaitForOutput(b, 3, true));
  Expect(CellOn(3));
  Json log = b.Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0]["output"], 3);
  EXPECT_EQ(log[0]["action"], "on");
  Click("#out-3");
  EXPECT_TRUE(WaitForOutput(b, 3, false));

  // Changes made by another client reach the page over the WebSocket.
  ASSERT_EQ(b.Switch(5, true).status, 200);
  Expect(CellOn(5));
  ASSERT_EQ(b.Switch(6, false).status, 200);
  Expect(CellOff(6));
  ASSERT_EQ(b.PostSettings(R"({"num_outputs":12})").status, 200);
  Expect("document.querySelectorAll('#outputs .cell').length === 12");
  Expect(CellOn(5));

  // The log table shows the requests, newest first, with the action in capitals.
  Click("#log-refresh");
  Expect(
      "document.querySelector('#log tr')?.children[1]?.textContent === '6' &&"
      " document.querySelector('#log tr')?.children[2]?.textContent === 'OFF'");

  // "All off" resets the board.
  Click("#all-off");
  Expect(CellOff(5));
  EXPECT_TRUE(WaitForOutput(b, 5, false));
}

TEST_F(PageTest, SettingsFormAndRefusals) {
  Board b;
  ASSERT_TRUE(browser_.Navigate(b.Url("/ui")));
  Expect("document.getElementById('conn').textContent === 'Connected'");
  Expect("document.getElementById('auth_pass').value === 'gravo'");

  // Saving sends all five fields; empty ones fall back to the page's defaults.
  SetField("num_outputs", "4");
  SetField("delay_ms", "");
  SetField("error_rate", "0");
  SetField("auth_user", "");
  SetField("auth_pass", "secret");
  Click("#save");
  Expect("document.querySelectorAll('#outputs .cell').length === 4");
  Expect("document.getElementById('auth_user').value === 'admin'");
  Json s = b.GetJson("/api/settings");
  EXPECT_EQ(s["num_outputs"], 4);
  EXPECT_EQ(s["auth_user"], "admin");
  EXPECT_EQ(s["auth_pass"], "secret");
  EXPECT_EQ(s["delay_ms"], 0);

  // The page signs its switch requests with the form's credentials.
  Click("#out-1");
  EXPECT_TRUE(WaitForOutput(b, 1, true));

  // Wrong credentials in the form: the board refuses and the page says so.
  SetField("auth_pass", "wrong");
  Click("#out-2");
  Expect(
      "!document.getElementById('toast').hidden &&"
      " document.getElementById('toast').textContent.includes('401')");
  EXPECT_EQ(b.State()["outputs"]["2"], false);

  // A certain failure is reported with its status code.
  SetField("auth_pass", "secret");
  SetField("error_rate", "100");
  Click("#save");
  EXPECT_TRUE([&] {
    for (int i = 0; i < 200; ++i) {
      if (b.GetJson("/api/settings")["error_rate"] == 1) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }());
  Click("#out-3");
  Expect("document.getElementById('toast').textContent.includes('500')");
  EXPECT_EQ(b.State()["outputs"]["3"], false);

  // "All on" sends one request per output.
  ASSERT_EQ(b.PostSettings(R"({"num_outputs":4,"auth_pass":"secret"})").status, 200);
  Click("#all-on");
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(WaitForOutput(b, i, true)) << i;
  Expect(CellOn(0) + " && " + CellOn(3));
}

TEST_F(PageTest, ReconnectsAfterTheBoardRestarts) {
  auto b = std::make_unique<Board>();
  const int port = b->Port();
  ASSERT_TRUE(browser_.Navigate(b->Url("/ui")));
  Expect("document.getElementById('conn').textContent === 'Connected'");

  b.reset();
  Expect("document.getElementById('conn').textContent === 'Disconnected'");

  b = std::make_unique<Board>(port, std::vector<std::string>{"-outputs", "3"});
  Expect("document.getElementById('conn').textContent === 'Connected'");
  Expect("document.querySelectorAll('#outputs .cell').length === 3");
  ASSERT_EQ(b->Switch(2, true).status, 200);
  Expect(CellOn(2));
}

}  // namespace
}  // namespace switchsim::testing
