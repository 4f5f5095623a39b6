// The console with access control on, in a real headless Chromium: it asks
// for a token at the first 401, then works, and a viewer's write is refused
// with the role it needs.

#include "foundation/tests/access_page_cases.hpp"

namespace {

using access_testing::AccessPage;
using access_testing::ClickOn;

TEST_F(AccessPage, AsksForATokenThenWorksAndShowsRefusals) {
  Check({.program = "paneld",
         .config = {{"telemetry_enabled", false}},
         .ready = "document.getElementById('dash-body').textContent === 'Нет дисплеев'",
         .write = {ClickOn("#tabs button[data-tab=control]"), ClickOn("#btn-send-all")}});
}

}  // namespace
