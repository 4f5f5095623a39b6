// The console with access control on, in a real headless Chromium: it asks
// for a token at the first 401, then works (the status feed included), and
// a viewer's write is refused with the role it needs.

#include "foundation/tests/access_cases.hpp"
#include "tests/support/page_test.hpp"
#include "tests/support/redis_server.hpp"
#include "towerd/tests/towerd_testing.hpp"

namespace towerd::testing {
namespace {

class AccessPageTest : public testsupport::PageTestBase<testsupport::RedisTest> {
 protected:
  AccessPageTest() { page_limit_ = kLimit; }
};

TEST_F(AccessPageTest, AsksForATokenThenWorksAndShowsRefusals) {
  Board b;
  Json cfg =
      platform::json::Parse(
          Config(Json::array({Relay(b.Addr(), Json::array({Lighthouse("t1", {{"red", 0}})}))})))
          .value();
  cfg["access"] = access_testing::Member();
  Towerd t(URL(), platform::json::Dump(cfg));
  ASSERT_TRUE(browser_.Navigate("http://127.0.0.1:" + std::to_string(t.Port()) + "/"));
  Expect("document.getElementById('access-dialog') !== null");
  auto typed = browser_.TypeInto("#access-token", access_testing::kViewer);
  ASSERT_TRUE(typed) << typed.error().Message();
  Click("#access-ok");
  Expect("document.getElementById('access-dialog') === null");
  Expect("document.querySelectorAll('#lh-body tr').length === 1");
  Expect("document.getElementById('ws-state').textContent === 'онлайн'");

  Click("#tabs button[data-tab=control]");
  Expect("document.getElementById('ctl-select').value === 't1'");
  Click("#ctl-colors input[data-color=red]");
  Click("#ctl-apply");
  Expect(
      "[...document.querySelectorAll('#toast .toast')].some(t => "
      "t.textContent.includes('role operator required'))");
  EXPECT_FALSE(b.Output(0));
  EXPECT_EQ(t.Output().find(access_testing::kViewer), std::string::npos);
}

}  // namespace
}  // namespace towerd::testing
