// The console in a real headless Chromium against a running towerd, a
// switchsim board and Redis.

#include "tests/support/page_test.hpp"
#include "tests/support/redis_server.hpp"
#include "towerd/tests/towerd_testing.hpp"

namespace towerd::testing {
namespace {

class PageTest : public testsupport::PageTestBase<testsupport::RedisTest> {
 protected:
  PageTest() { page_limit_ = kLimit; }
};

std::string toastShows(const std::string& text) {
  return "[...document.querySelectorAll('#toast .toast')].some(t => t.textContent.includes(" +
         platform::json::Dump(Json(text)) + "))";
}

TEST_F(PageTest, SwitchesALighthouseFollowsLiveStatusAndShowsErrors) {
  Board b;
  Towerd t(
      URL(),
      Config(Json::array({Relay(b.Addr(), Json::array({Lighthouse("t1", {{"red", 0}, {"green", 1}}),
                                                       Lighthouse("t2", {{"red", 2}})}))})));
  ASSERT_TRUE(browser_.Navigate("http://127.0.0.1:" + std::to_string(t.Port()) + "/"));
  Expect("document.querySelectorAll('#lh-body tr').length === 2");
  Expect("document.getElementById('ws-state').textContent === 'онлайн'");
  Expect("document.getElementById('cnt-lighthouses').textContent === '2'");

  // Control: tick red for t1 and apply; the board's output 0 lights.
  Click("#tabs button[data-tab=control]");
  Expect("document.getElementById('ctl-select').value === 't1'");
  Click("#ctl-colors input[data-color=red]");
  Click("#ctl-apply");
  EXPECT_TRUE(Eventually([&] { return b.Output(0); }));
  Expect(toastShows("Маяк синхронизирован"));
  EXPECT_FALSE(b.Output(1));

  // A change made elsewhere reaches the overview through the WebSocket.
  Click("#tabs button[data-tab=overview]");
  ASSERT_EQ(t.Put("/lighthouses/t2/state", R"({"on":true})").status, 200);
  Expect(
      "document.querySelector('#lh-body tr[data-id=t2] .pill[data-color=red]')"
      "?.classList.contains('lit') === true");
  Expect("document.getElementById('cnt-online').textContent === '1'");

  // An error answer is shown to the operator.
  Click("#tabs button[data-tab=config]");
  Expect("document.getElementById('json-editor').value.includes('t1')");
  auto set = browser_.SetValue(
      "json-editor",
      R"([{"relay_ip":")" + b.Addr() +
          R"(","lighthouses":[{"id":"x","colors":{"red":0}},{"id":"x","colors":{"red":1}}]}])");
  ASSERT_TRUE(set) << set.error().Message();
  Click("#json-save");
  Expect(toastShows("duplicate lighthouse id: x"));

  // A colour list that is not name=number is refused in the page.
  ASSERT_TRUE(browser_.SetValue("nl-id", "t9"));
  ASSERT_TRUE(browser_.SetValue("nl-colors", "green=x"));
  Click("#nl-add");
  Expect(toastShows("Неверный формат цветов"));
  EXPECT_EQ(t.Get("/config").json()[0]["lighthouses"].size(), 2u);

  // Adding a lighthouse through the form saves the whole list.
  ASSERT_TRUE(browser_.SetValue("nl-colors", "green=3"));
  Click("#nl-add");
  Expect(toastShows("Конфигурация сохранена"));
  EXPECT_TRUE(Eventually([&] { return t.Get("/lighthouses/t9").status == 200; }));
}

// The live view follows a board that goes away while the WebSocket is open;
// buttons stay busy while a request waits; a request that gets no answer at
// all shows a toast.
TEST_F(PageTest, FollowsBoardsShowsBusyButtonsAndNetworkFailures) {
  Board b;
  Blackhole dead;
  Towerd t(URL(),
           Config(Json::array({Relay(b.Addr(), Json::array({Lighthouse("t1", {{"red", 0}})})),
                               Relay(dead.Addr(), Json::array({Lighthouse("d1", {{"red", 0}})}))}),
                  {{"apply_timeout", 3}}));
  ASSERT_TRUE(browser_.Navigate("http://127.0.0.1:" + std::to_string(t.Port()) + "/"));
  Expect("document.getElementById('ws-state').textContent === 'онлайн'");
  Expect("document.getElementById('cnt-online').textContent === '1'");

  b.Stop();
  Expect("document.getElementById('cnt-offline').textContent === '2'");
  Expect("document.querySelector('#lh-body tr[data-id=t1] .dot')?.classList.contains('off')");

  // A request for the dead board waits the whole apply time-out.
  Click("#tabs button[data-tab=control]");
  auto chose = browser_.Execute(
      "const s = document.getElementById('ctl-select'); s.value = 'd1';"
      "s.dispatchEvent(new Event('change'));");
  ASSERT_TRUE(chose) << chose.error().Message();
  Click("#ctl-apply");
  Expect(
      "document.getElementById('ctl-apply').disabled && "
      "document.getElementById('ctl-all-on').disabled");
  Expect(toastShows("Тайм-аут"));
  Expect("!document.getElementById('ctl-apply').disabled");

  // The service goes away: the next action reports it.
  t.Proc().Signal(SIGTERM);
  ASSERT_EQ(t.Proc().Wait(std::chrono::seconds(30)), 0) << t.Output();
  Click("#ctl-off");
  Expect(toastShows("Нет связи с сервисом"));
  Expect("!document.getElementById('ctl-off').disabled");
}

}  // namespace
}  // namespace towerd::testing
