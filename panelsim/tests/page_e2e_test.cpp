// The embedded page in a real headless Chromium: text written over Modbus is
// drawn in its colour and brightness, the page connects its WebSocket and
// fills the settings form and the log.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "panelsim/tests/sim.hpp"

namespace panelsim::testing {
namespace {

constexpr const char* kChromium = "/usr/bin/chromium";

// DumpDom loads url in a fresh headless Chromium, lets the page run its
// scripts for a few seconds of virtual time and returns the resulting DOM.
std::string DumpDom(const std::string& url) {
  testsupport::TempDir profile;
  testsupport::Process chromium(
      kChromium,
      {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
       "--disable-background-networking", "--disable-component-update", "--disable-sync",
       "--user-data-dir=" + profile.Path().string(), "--virtual-time-budget=5000", "--dump-dom",
       url},
      {}, false);
  if (chromium.Wait(std::chrono::seconds(90)) < 0) {
    chromium.Signal(SIGKILL);
    return "";
  }
  return chromium.Output();
}

// Element returns the outer HTML of the element with the given id (up to the
// end of its start tag's content), or "" when absent.
std::string Element(const std::string& dom, const std::string& id) {
  auto at = dom.find("id=\"" + id + "\"");
  if (at == std::string::npos) return "";
  auto start = dom.rfind('<', at);
  auto end = dom.find("</", at);
  return dom.substr(start, end - start);
}

TEST(PanelsimPage, DrawsTextWrittenOverModbus) {
  if (!std::filesystem::exists(kChromium)) GTEST_SKIP() << "chromium is not installed";
  Sim sim;
  Modbus m(sim.ModbusPort());
  ASSERT_EQ(m.Write(60100, 2), "");  // green
  m.ShowText(0, "ABC");
  ASSERT_EQ(m.Write(60101, 4), "");  // blue
  m.ShowText(7, "Привет");
  ASSERT_EQ(m.Write(60000, 7), "");

  std::string dom = DumpDom(sim.Url("/ui"));
  ASSERT_NE(dom.find("<title>panelsim"), std::string::npos) << dom;

  // Green and blue at brightness 7: each component times 0.15 + 0.85 * 0.7.
  auto top = Element(dom, "line-top");
  EXPECT_NE(top.find(">ABC"), std::string::npos) << top;
  EXPECT_NE(top.find("color: rgb(38, 190, 38)"), std::string::npos) << top;
  auto middle = Element(dom, "line-middle");
  EXPECT_NE(middle.find(">Привет"), std::string::npos) << middle;
  EXPECT_NE(middle.find("color: rgb(38, 76, 190)"), std::string::npos) << middle;
  auto bottom = Element(dom, "line-bottom");
  EXPECT_NE(bottom.find(">··············"), std::string::npos) << bottom;

  EXPECT_NE(Element(dom, "brightness").find(">7"), std::string::npos);
  size_t lit = 0;
  for (size_t at = dom.find("class=\"lit\""); at != std::string::npos;
       at = dom.find("class=\"lit\"", at + 1))
    ++lit;
  EXPECT_EQ(lit, 7u);
  auto color_at = dom.find("id=\"color-top\"");
  EXPECT_NE(dom.substr(color_at, dom.find("Цвет сер", color_at) - color_at).find(">GREEN<"),
            std::string::npos);
  EXPECT_NE(Element(dom, "modbus-port").find(">" + std::to_string(sim.ModbusPort())),
            std::string::npos);
  EXPECT_NE(Element(dom, "conn").find(">Connected"), std::string::npos) << Element(dom, "conn");

  // The log table lists the writes, newest first.
  auto log_at = dom.find("id=\"log\"");
  ASSERT_NE(log_at, std::string::npos);
  auto log = dom.substr(log_at, dom.find("</tbody>", log_at) - log_at);
  EXPECT_NE(log.find("brightness"), std::string::npos);
  EXPECT_NE(log.find("0xA5E2"), std::string::npos);
  EXPECT_LT(log.find("brightness"), log.find("color_top"));
  EXPECT_EQ(log.find("Нет запросов"), std::string::npos);
}

}  // namespace
}  // namespace panelsim::testing
