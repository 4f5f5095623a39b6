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

TEST(SwitchDelay, SlowSwitchesDoNotHoldUpThePageOrTheApi) {
  constexpr int kSwitches = 300;
  constexpr int kOutputs = 64;
  // Long enough that opening every connection on a loaded machine never takes
  // it: the checks below must run while every switch still waits.
  Board b({"-delay", "8000", "-outputs", std::to_string(kOutputs)});
  std::string auth = "Authorization: Basic " + platform::http::Base64Encode("admin:gravo");

  std::vector<std::unique_ptr<testsupport::RawConn>> conns;
  for (int i = 0; i < kSwitches; ++i) {
    auto c = std::make_unique<testsupport::RawConn>();
    ASSERT_TRUE(c->Connect(b.Port()));
    ASSERT_TRUE(c->Send("GET /protect/rb" + std::to_string(i % kOutputs) +
                        "n.cgi HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n\r\n"));
    conns.push_back(std::move(c));
  }

  // The page and the state answer while every switch still waits: the
  // state they report has no output on yet.
  auto ui = b.Get("/ui");
  EXPECT_EQ(ui.status, 200);
  EXPECT_NE(ui.body.find("switchsim"), std::string::npos);
  auto state = b.State();
  for (int i = 0; i < kOutputs; ++i)
    EXPECT_EQ(state["outputs"][std::to_string(i)], false) << "output " << i;

  for (auto& c : conns) {
    auto res = c->ReadResponse(std::chrono::seconds(60));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "OK");
  }
  state = b.State();
  for (int i = 0; i < kOutputs; ++i) EXPECT_EQ(state["outputs"][std::to_string(i)], true);
  EXPECT_EQ(b.Log().size(), 200u);
}

}  // namespace
}  // namespace switchsim::testing
