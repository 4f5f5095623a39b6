#pragma once
// The console with access control on, in a real headless Chromium, the same
// for every service: the first 401 opens the token dialog, and once a
// viewer's token is entered the page loads its data (and its live feed,
// through a ticket); the token is kept for the tab's session, so a reload
// asks no more; a write the viewer may not make is refused with a toast
// naming the role it needs, and the token never reaches the log. Each
// service brings its row: its configuration, what shows that the page
// works, and the steps of one write.

#include <memory>
#include <string>
#include <vector>

#include "foundation/tests/access_cases.hpp"
#include "tests/support/page_test.hpp"
#include "tests/support/redis_server.hpp"

namespace access_testing {

struct PageStep {
  std::string click = {};   // CSS selector clicked
  std::string expect = {};  // or a page condition waited for
};
inline PageStep ClickOn(std::string css) { return {std::move(css), {}}; }
inline PageStep WaitFor(std::string condition) { return {{}, std::move(condition)}; }

struct PageRow {
  std::string program = {};
  Json config = Json::object();      // the "access" member is added
  std::string ready = {};            // true once the page shows the service's data
  std::string live = {};             // true once the live feed is open; empty without one
  std::vector<PageStep> write = {};  // an operator's write, made as a viewer
  std::string role = "operator";
};

class AccessPage : public testsupport::PageTestBase<testsupport::RedisTest> {
 protected:
  AccessPage() { page_limit_ = std::chrono::seconds(30); }

  // Check runs the row and returns the service, for the caller's own checks.
  std::unique_ptr<Running> Check(const PageRow& row) {
    Json cfg = row.config;
    cfg["access"] = Member();
    auto svc = std::make_unique<Running>(row.program, cfg, URL());
    const std::string base = "http://127.0.0.1:" + std::to_string(svc->Port()) + "/";
    EXPECT_TRUE(browser_.Navigate(base));
    Expect("document.getElementById('access-dialog') !== null");
    auto typed = browser_.TypeInto("#access-token", kViewer);
    EXPECT_TRUE(typed) << typed.error().Message();
    Click("#access-ok");
    Expect("document.getElementById('access-dialog') === null");
    Expect(row.ready);
    if (!row.live.empty()) Expect(row.live);

    // The token is the tab's for its session: a reload works at once.
    EXPECT_TRUE(browser_.Navigate(base));
    Expect(row.ready);
    EXPECT_EQ(browser_.Execute("return document.getElementById('access-dialog') === null;")
                  .value_or(Json(false)),
              Json(true));

    for (const auto& s : row.write) {
      if (!s.click.empty()) Click(s.click);
      if (!s.expect.empty()) Expect(s.expect);
    }
    Expect(
        "[...document.querySelectorAll('#toast .toast.error')].some(t => "
        "t.textContent.includes('role " +
        row.role + " required'))");
    for (const auto& t : {kViewer, kOperator, kAdmin})
      EXPECT_EQ(svc->Output().find(t), std::string::npos) << svc->Output();
    return svc;
  }
};

}  // namespace access_testing
