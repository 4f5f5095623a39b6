// Delayed switch requests wait on a timer: hundreds of them in flight leave
// the page and the API answering.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/http.hpp"
#include "switchsim/tests/board.hpp"
#include "tests/support/raw_http.hpp"

namespace switchsim::testing {
namespace {

constexpr int kSwitches = 300;
constexpr int kOutputs = 64;

// OpenSwitches sends kSwitches switch requests, each on its own connection,
// spread over the outputs.
std::vector<std::unique_ptr<testsupport::RawConn>> OpenSwitches(const Board& b) {
  const std::string auth = "Authorization: Basic " + platform::http::Base64Encode("admin:gravo");
  std::vector<std::unique_ptr<testsupport::RawConn>> conns;
  for (int i = 0; i < kSwitches; ++i) {
    auto c = std::make_unique<testsupport::RawConn>();
    EXPECT_TRUE(c->Connect(b.Port()));
    EXPECT_TRUE(c->Send("GET /protect/rb" + std::to_string(i % kOutputs) +
                        "n.cgi HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n\r\n"));
    conns.push_back(std::move(c));
  }
  return conns;
}

TEST(SwitchDelay, SlowSwitchesDoNotHoldUpThePageOrTheApi) {
  // A delay no loaded machine outlasts while the connections open: the
  // checks below run while every switch still waits.
  Board b({"-delay", "60000", "-outputs", std::to_string(kOutputs)});
  auto conns = OpenSwitches(b);
  auto ui = b.Get("/ui");
  EXPECT_EQ(ui.status, 200);
  EXPECT_NE(ui.body.find("switchsim"), std::string::npos);
  // The state they report has no output on yet.
  auto state = b.State();
  for (int i = 0; i < kOutputs; ++i)
    EXPECT_EQ(state["outputs"][std::to_string(i)], false) << "output " << i;
}

TEST(SwitchDelay, HundredsOfDelayedSwitchesAllComplete) {
  Board b({"-delay", "500", "-outputs", std::to_string(kOutputs)});
  auto conns = OpenSwitches(b);
  for (auto& c : conns) {
    auto res = c->ReadResponse(std::chrono::seconds(60));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "OK");
  }
  auto state = b.State();
  for (int i = 0; i < kOutputs; ++i) EXPECT_EQ(state["outputs"][std::to_string(i)], true);
  EXPECT_EQ(b.Log().size(), 200u);
}

}  // namespace
}  // namespace switchsim::testing
