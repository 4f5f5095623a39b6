// The console with access control on, in a real headless Chromium: it asks
// for a token at the first 401, then works (the status feed included), and
// a viewer's write is refused with the role it needs and never reaches the
// board.

#include "foundation/tests/access_page_cases.hpp"
#include "towerd/tests/towerd_testing.hpp"

namespace towerd::testing {
namespace {

using access_testing::AccessPage;
using access_testing::ClickOn;
using access_testing::WaitFor;

TEST_F(AccessPage, AsksForATokenThenWorksAndShowsRefusals) {
  Board b;
  auto svc =
      Check({.program = "towerd",
             .config = platform::json::Parse(
                           Config(Json::array(
                               {Relay(b.Addr(), Json::array({Lighthouse("t1", {{"red", 0}})}))})))
                           .value(),
             .ready = "document.querySelectorAll('#lh-body tr').length === 1",
             .live = "document.getElementById('ws-state').textContent === 'онлайн'",
             .write = {ClickOn("#tabs button[data-tab=control]"),
                       WaitFor("document.getElementById('ctl-select').value === 't1'"),
                       ClickOn("#ctl-colors input[data-color=red]"), ClickOn("#ctl-apply")}});
  EXPECT_FALSE(b.Output(0));
}

}  // namespace
}  // namespace towerd::testing
