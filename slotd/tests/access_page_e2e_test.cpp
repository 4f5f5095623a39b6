// The console with access control on, in a real headless Chromium: it asks
// for a token at the first 401, then works (the event feed included), and a
// viewer's write is refused with the role it needs.

#include "foundation/tests/access_page_cases.hpp"

namespace {

using access_testing::AccessPage;
using access_testing::ClickOn;
using access_testing::Json;

// A controller nobody answers for is enough: the viewer's write is refused
// before it would reach one.
TEST_F(AccessPage, AsksForATokenThenWorksAndShowsRefusals) {
  const Json controller = {
      {"ip", "127.0.0.3"}, {"port", testsupport::FreePort()}, {"ids", Json::array({1, 2})}};
  Check({.program = "slotd",
         .config = {{"telemetry_enabled", false}, {"controllers", Json::array({controller})}},
         .ready = "document.getElementById('c-ctrl').textContent === '1'",
         .live = "document.getElementById('ws-state').textContent === 'подключено'",
         .write = {ClickOn("#tabs button[data-tab=control]"), ClickOn("#on-btn")}});
}

}  // namespace
