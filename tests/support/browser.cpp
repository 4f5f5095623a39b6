/*
 * Launches chromedriver as a child process and drives Chromium through it with JSON over HTTP on
 * loopback. Start must succeed before any page operation, because it sets the port and the session
 * id from which the request paths are built. Page operations all end in Command, which returns the
 * reply's "value" member or an error. Scripts, SetValue and WaitUntil share Execute, while ClickOn
 * and TypeInto first turn a selector into an element reference with Find.
 */
#include "tests/support/browser.hpp"

#include <signal.h>
#include <unistd.h>

#include <thread>

#include "platform/http_client.hpp"
#include "platform/json.hpp"

namespace testsupport {

namespace {

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kDriver = "/usr/bin/chromedriver";
// W3C's fixed key for element references.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

}  // namespace

using platform::json::Json;

bool Browser::Available() { return ::access(kChromium, X_OK) == 0 && ::access(kDriver, X_OK) == 0; }

Browser::Browser() = default;

Browser::~Browser() {
  // An empty id means that Start never got a session, so there is nothing to end. A failed DELETE
  // is ignored, since the kill below covers a browser that stayed up.
  if (!session_.empty()) {
    (void)Command("DELETE", "/session/" + session_, nullptr);
  }
  // Should the session not have closed Chromium, make sure it does not
  // outlive the test.
  if (browser_pid_ > 0 && ::kill(browser_pid_, 0) == 0) ::kill(browser_pid_, SIGKILL);
  // chromedriver goes last because the DELETE above needs it to answer.
  driver_.reset();
}

platform::Expected<void> Browser::Start() {
  port_ = FreePort();
  driver_ = std::make_unique<Process>(kDriver,
                                      std::vector<std::string>{"--port=" + std::to_string(port_)});
  // A new process needs a moment before it listens; without this wait the session request could be
  // refused.
  if (!WaitForPort(port_, std::chrono::seconds(20))) {
    return platform::Fail("chromedriver did not start: " + driver_->Output());
  }
  // The pages are served on loopback addresses; every other name fails in
  // the browser itself, so no lookup or probe of its own leaves the machine.
  Json args = Json::array(
      {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
       "--disable-background-networking", "--disable-component-update", "--disable-sync",
       "--disable-dev-shm-usage", "--disable-domain-reliability",
       "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1",
       "--disable-features=AsyncDns,MediaRouter,OptimizationHints,Translate",
       "--force-webrtc-ip-handling-policy=disable_non_proxied_udp", "--window-size=1200,900",
       "--user-data-dir=" + profile_.File("profile")});
  // Nested braces holding key and value pairs become JSON objects, so each extra brace level here
  // is one object in the request.
  Json caps = {{"capabilities",
                {{"alwaysMatch",
                  {{"browserName", "chrome"},
                   {"goog:chromeOptions", {{"binary", kChromium}, {"args", args}}}}}}}};
  auto r = Command("POST", "/session", &caps);
  if (!r) return platform::Wrap("new session", r.error());
  // Command has already unwrapped "value", so the id is read at the top level.
  session_ = r->value("sessionId", "");
  if (session_.empty()) return platform::Fail("new session: no session id in " + r->dump());
  if (auto c = r->find("capabilities"); c != r->end()) {
    // Stays 0 when the driver reports no process id. The destructor tests for that, as kill with
    // pid 0 would signal the test's own process group.
    browser_pid_ = c->value("goog:processID", 0);
  }
  return {};
}

// A null body sends neither content nor a Content-Type. Transport failures, replies that are not
// JSON and any status other than 200 all come back as errors.
platform::Expected<Json> Browser::Command(const std::string& method, const std::string& path,
                                          const Json* body) {
  platform::http::ClientRequest req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(port_) + path;
  req.timeout = std::chrono::seconds(60);
  if (body != nullptr) {
    req.body = body->dump();
    req.headers.Set("Content-Type", "application/json; charset=utf-8");
  }
  auto res = platform::http::Do(platform::Context::Background(), req);
  if (!res) return platform::Fail(res.error());
  // Parsed before the status is checked, because error replies carry their details as JSON too.
  auto doc = platform::json::Parse(res->body);
  if (!doc) return platform::Fail(method + " " + path + ": " + doc.error().Message());
  if (res->status != 200) {
    std::string msg = method + " " + path + ": status " + std::to_string(res->status);
    if (doc->contains("value") && (*doc)["value"].is_object()) {
      msg +=
          ": " + (*doc)["value"].value("error", "") + ": " + (*doc)["value"].value("message", "");
    }
    return platform::Fail(msg);
  }
  // An object without "value" yields null here, since operator[] inserts the missing key.
  return (*doc)["value"];
}

platform::Expected<void> Browser::Navigate(const std::string& url) {
  Json body = {{"url", url}};
  auto r = Command("POST", "/session/" + session_ + "/url", &body);
  if (!r) return platform::Fail(r.error());
  return {};
}

platform::Expected<Json> Browser::Execute(const std::string& script, const Json& args) {
  Json body = {{"script", script}, {"args", args}};
  return Command("POST", "/session/" + session_ + "/execute/sync", &body);
}

// The endpoint requires "args" even when the script takes none, hence the empty array.
platform::Expected<Json> Browser::Execute(const std::string& script) {
  return Execute(script, Json::array());
}

platform::Expected<std::string> Browser::Find(const std::string& css) {
  Json body = {{"using", "css selector"}, {"value", css}};
  auto r = Command("POST", "/session/" + session_ + "/element", &body);
  if (!r) return platform::Fail(r.error());
  // value() throws on anything but an object, so other replies are mapped to an empty id and
  // reported below.
  std::string id = r->is_object() ? r->value(kElementKey, std::string()) : std::string();
  if (id.empty()) return platform::Fail("find " + css + ": no element reference in " + r->dump());
  return id;
}

// The reference must come from Find on the current page; after a navigation it is stale and the
// click fails.
platform::Expected<void> Browser::Click(const std::string& element) {
  // The protocol wants a JSON object even without parameters; a default Json would be sent as
  // null.
  Json body = Json::object();
  auto r = Command("POST", "/session/" + session_ + "/element/" + element + "/click", &body);
  if (!r) return platform::Fail(r.error());
  return {};
}

platform::Expected<void> Browser::ClickOn(const std::string& css) {
  auto el = Find(css);
  if (!el) return platform::Wrap(css, el.error());
  if (auto r = Click(*el); !r) return platform::Wrap(css, r.error());
  return {};
}

platform::Expected<void> Browser::TypeInto(const std::string& css, const std::string& text) {
  auto el = Find(css);
  if (!el) return platform::Wrap(css, el.error());
  Json body = Json::object();
  body["text"] = text;
  auto r = Command("POST", "/session/" + session_ + "/element/" + *el + "/value", &body);
  if (!r) return platform::Wrap(css, r.error());
  return {};
}

// Id and value travel as script arguments, so quotes in them need no escaping. Assigning the
// property fires no input events, unlike TypeInto. An unknown id makes the script throw, which
// returns as an error.
platform::Expected<void> Browser::SetValue(const std::string& id, const std::string& value) {
  auto r = Execute("document.getElementById(arguments[0]).value = arguments[1];",
                   Json::array({id, value}));
  if (!r) return platform::Wrap(id, r.error());
  return {};
}

// The expression is evaluated at least once, even with a zero limit. The limit is checked only
// between evaluations, so a slow request can outlast it.
bool Browser::WaitUntil(const std::string& expression, std::chrono::milliseconds limit,
                        std::string* last) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    // The text is pasted into a return statement, so it must be a single expression, not
    // statements.
    auto r = Execute("return (" + expression + ");");
    bool truthy = false;
    if (r) {
      // Follows JavaScript: null (also sent for undefined), false, 0 and "" are falsy, while "0",
      // [] and {} are truthy. A failed script counts as not yet true and polling goes on.
      truthy = !(r->is_null() || (r->is_boolean() && !r->get<bool>()) ||
                 (r->is_number() && r->get<double>() == 0) ||
                 (r->is_string() && r->get<std::string>().empty()));
      if (last) *last = r->dump();
    } else if (last) {
      *last = r.error().Message();
    }
    if (truthy) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Empty before Start has launched the driver.
std::string Browser::DriverLog() const { return driver_ ? driver_->Output() : std::string(); }

}  // namespace testsupport
