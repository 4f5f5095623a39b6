/*
 * Exercises the telemetry reporter and its state file against a local fake endpoint. Creating a
 * reporter loads the state file or writes a first one; Send posts one compressed JSON report and
 * records the time on success. SendBestEffort decides whether a report is due to go out at all and
 * turns a failure into a log line, and Run keeps reporting until its context is cancelled. Several
 * tests inject a fixed clock, which lets them compare timestamps and file contents exactly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "foundation/shared_counters.hpp"
#include "foundation/telemetry.hpp"
#include "foundation/tests/log_capture.hpp"
#include "foundation/tests/telemetry_support.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "tests/support/support.hpp"

namespace tel = foundation::telemetry;
using foundation_test::LogCapture;
using platform::Context;
using platform::json::Json;
using telemetry_test::FakeEndpoint;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// The half second shows that fractions survive formatting, and a clock that stands still keeps the
// reported uptime at 0.
tel::TimePoint FixedTime() {
  // 2026-01-02T03:04:05.5Z
  return tel::TimePoint(std::chrono::seconds(1767323045)) + std::chrono::milliseconds(500);
}

// A failure is recorded with its message and yields null; the test itself goes on.
std::unique_ptr<tel::Reporter> MustNew(tel::ReporterConfig cfg) {
  auto r = tel::Reporter::New(std::move(cfg));
  EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  return r ? std::move(*r) : nullptr;
}

}  // namespace

TEST(TelemetryState, TimestampsAndIDs) {
  EXPECT_EQ(tel::FormatUTC(tel::Timestamp::From(FixedTime())), "2026-01-02T03:04:05.5Z");
  EXPECT_EQ(tel::FormatUTC({0, 0}), "1970-01-01T00:00:00Z");
  // The second field is nanoseconds. Trailing zeros of the fraction are trimmed, so 120 ns prints
  // as .00000012, and a zero fraction is left out together with its point.
  EXPECT_EQ(tel::FormatUTC({0, 120}), "1970-01-01T00:00:00.00000012Z");
  // Year 1 lies before the epoch, so this checks that negative seconds survive the round trip.
  auto zero = tel::ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero);
  EXPECT_EQ(tel::FormatUTC(*zero), "0001-01-01T00:00:00Z");
  auto off = tel::ParseRFC3339("2026-01-02T06:04:05.25+03:00");
  ASSERT_TRUE(off);
  // The offset is subtracted: 06:04:05.25 at +03:00 is 03:04:05.25 in UTC.
  EXPECT_EQ(tel::FormatUTC(*off), "2026-01-02T03:04:05.25Z");
  // In order: empty, no time, no zone, month 13, a space in place of the T, and a point with no
  // digits after it.
  for (const char* bad : {"", "2026-01-02", "2026-01-02T03:04:05", "2026-13-02T03:04:05Z",
                          "2026-01-02 03:04:05Z", "2026-01-02T03:04:05.Z"})
    EXPECT_FALSE(tel::ParseRFC3339(bad)) << bad;

  // The pattern of a random (version 4) UUID: the third group starts with 4 and the fourth with 8,
  // 9, a or b.
  std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = tel::NewInstallID();
    ASSERT_TRUE(id);
    EXPECT_TRUE(std::regex_match(*id, uuid)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// Fields not yet set are left out of the file instead of being written as null or zero, while a
// usage counter that is present at 0 is kept. Usage keys come out sorted, whatever order they were
// given in.
TEST(TelemetryState, FileFormatAndOmissions) {
  tel::State s;
  s.install_id = "id";
  s.first_seen = tel::Timestamp::From(FixedTime());
  EXPECT_EQ(tel::EncodeState(s),
            "{\n  \"install_id\": \"id\",\n  \"first_seen\": \"2026-01-02T03:04:05.5Z\"\n}");
  s.last_sent = tel::Timestamp{1767323045, 0};
  s.last_usage = {{"turn_on_calls", 2}, {"apply_calls", 0}};
  s.last_restarts = 3;
  EXPECT_EQ(tel::EncodeState(s),
            "{\n  \"install_id\": \"id\",\n  \"first_seen\": \"2026-01-02T03:04:05.5Z\",\n"
            "  \"last_sent\": \"2026-01-02T03:04:05Z\",\n  \"last_usage\": {\n"
            "    \"apply_calls\": 0,\n    \"turn_on_calls\": 2\n  },\n  \"last_restarts\": 3\n}");
}

TEST(Reporter, NewCreatesTheStateFileOnce) {
  TempDir dir;
  std::string path = dir.File("state/dir/telemetry.json");
  std::string first_id;
  {
    auto r = MustNew({.state_path = path, .now = FixedTime});
    ASSERT_TRUE(r);
    first_id = r->InstallID();
  }
  std::string text = ReadFile(path);
  EXPECT_EQ(text, "{\n  \"install_id\": \"" + first_id +
                      "\",\n  \"first_seen\": \"2026-01-02T03:04:05.5Z\"\n}");
  struct stat st {};
  ::stat(path.c_str(), &st);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  // This reporter runs on the real clock, so a state file written afresh would carry another
  // first_seen; the unchanged text shows the stored one was reused.
  auto again = MustNew({.state_path = path});
  EXPECT_EQ(again->InstallID(), first_id);
  EXPECT_EQ(ReadFile(path), text);
}

// A state file that exists but cannot be used is an error, not a first run. Replacing it would
// give the installation a new identity, so the damaged content must still be there afterwards.
TEST(Reporter, NewFailures) {
  auto r = tel::Reporter::New({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "telemetry: empty state path");

  TempDir dir;
  std::string path = dir.File("telemetry.json");
  for (const char* bad :
       {"{not json", R"({"first_seen": "yesterday"})", R"({"last_usage": [1]})"}) {
    // The three contents are broken syntax, a timestamp that does not parse, and an array where an
    // object belongs.
    WriteFile(path, bad);
    r = tel::Reporter::New({.state_path = path});
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Message().starts_with("telemetry: parse state: ")) << r.error().Message();
    EXPECT_EQ(ReadFile(path), bad);
  }
  // A directory at the state path exists but cannot be read as a file, so it is a read error and
  // not the absent file that starts a new state.
  r = tel::Reporter::New({.state_path = dir.Path().string()});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("telemetry: read state: ")) << r.error().Message();

  // The first state cannot be written: its directory cannot be made (a link
  // to a place whose parent does not exist).
  std::filesystem::create_symlink(dir.File("missing/deeper"), dir.File("link"));
  // Reading through the dangling link finds no file, which counts as a first run, so New goes on
  // to make the directory and fails there.
  r = tel::Reporter::New({.state_path = dir.File("link/sub/telemetry.json")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "telemetry: state dir: mkdir " + dir.File("link/sub") + ": No such file or directory");
}

TEST(Reporter, ReportShapeHeadersAndURL) {
  FakeEndpoint ep;
  TempDir dir;
  auto clock = [] { return FixedTime(); };
  // Surrounding spaces and trailing slashes are trimmed before the path is added, so the three
  // spellings must reach the same target. They share one state file, so later rounds load what the
  // first one wrote.
  for (std::string base : {ep.URL(), ep.URL() + "/", "  " + ep.URL() + "//  "}) {
    auto r = MustNew({.state_path = dir.File("telemetry.json"),
                      .base_url = base,
                      .product = "slotd",
                      .profile =
                          [](const Context&) {
                            tel::Profile p;
                            p.controllers = 2;
                            p.units = 10;
                            p.device_types = {{"2Sub_4Count", 2}};
                            p.webhooks = 1;
                            // Part of the profile but reported under health, not config, as the
                            // comparisons below show.
                            p.controllers_online = 1;
                            return p;
                          },
                      .collector = std::make_shared<tel::Collector>(nullptr, tel::SharedCounters()),
                      .now = clock});
    // Send returns after the endpoint has answered, so the reports can be read right after the
    // loop without waiting.
    ASSERT_TRUE(r->Send(Context::Background())) << base;
  }
  auto reports = ep.Reports();
  ASSERT_EQ(reports.size(), 3u);
  for (const auto& rep : reports) {
    EXPECT_EQ(rep.target, "/v1/report");
    EXPECT_EQ(rep.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(rep.headers.Get("Content-Encoding"), "gzip");
    EXPECT_EQ(rep.headers.Get("User-Agent"), "slotd/3.0");
  }
  auto body = platform::json::Parse(reports[0].json);
  ASSERT_TRUE(body) << reports[0].json;
  // Keys are gathered in document order, so the comparison fixes the order of the top-level fields
  // as well as their names.
  std::vector<std::string> keys;
  for (const auto& [k, v] : body->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "install_id", "product", "version", "build",
                                            "sent_at", "first_seen", "uptime_sec", "config",
                                            "usage", "health"}));
  EXPECT_EQ(
      platform::json::Dump((*body)["config"]),
      R"({"demo":false,"controllers":2,"units":10,"device_types":{"2Sub_4Count":2},"webhooks":1})");
  // With a collector the counters are listed even at 0; a reporter without one sends an empty
  // object, as a later test checks.
  EXPECT_EQ(
      platform::json::Dump((*body)["usage"]),
      R"({"apply_calls":0,"demo_runs":0,"presets_created":0,"tasks_run":0,"turn_off_calls":0,"turn_on_calls":0})");
  EXPECT_EQ(platform::json::Dump((*body)["health"]),
            R"({"controllers_online":1,"modbus_errors":0,"restarts":0})");
  EXPECT_EQ((*body)["sent_at"], "2026-01-02T03:04:05.5Z");
  EXPECT_EQ((*body)["build"]["os"], "linux");
#if defined(__x86_64__)
  // The report uses the name amd64 where the compiler's macro says x86_64.
  EXPECT_EQ((*body)["build"]["arch"], "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ((*body)["build"]["arch"], "arm64");
#endif
  EXPECT_EQ((*body)["uptime_sec"], 0);
  EXPECT_EQ((*body)["schema"], 1);

  // The success is recorded.
  auto st = tel::LoadState(dir.File("telemetry.json"));
  // Two things are checked: that loading succeeded, and that it found a state.
  ASSERT_TRUE(st && *st);
  ASSERT_TRUE((*st)->last_sent);
  EXPECT_EQ(tel::FormatUTC(*(*st)->last_sent), "2026-01-02T03:04:05.5Z");
}

// A refused report must not count as sent, so last_sent stays unset and the file keeps its exact
// text. The error carries the status and the response body without its trailing newline.
TEST(Reporter, ServerErrorLeavesTheStateAlone) {
  FakeEndpoint ep;
  ep.Answer(503, "busy\n");
  TempDir dir;
  std::string path = dir.File("telemetry.json");
  auto r = MustNew({.state_path = path, .base_url = ep.URL()});
  // Taken after construction, which has already written the first state.
  std::string before = ReadFile(path);
  auto res = r->Send(Context::Background());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "telemetry: server returned 503: busy");
  EXPECT_EQ(ReadFile(path), before);

  LogCapture logs;
  // This attempt meets the same 503, but the caller gets no error: one warning in the log is the
  // whole trace of it.
  r->SendBestEffort(Context::Background());
  EXPECT_EQ(logs.Count("level=WARN msg=\"telemetry send failed\" error=\"telemetry: server "
                       "returned 503: busy\""),
            1u)
      << logs.Text();
}

TEST(Reporter, TransportErrorIsWrapped) {
  TempDir dir;
  // A port with no listener makes the connection fail. The rest of the message comes from the
  // system, so the test compares just the prefix, which sets this apart from request faults and
  // server answers.
  int port = testsupport::FreePort();
  auto r = MustNew(
      {.state_path = dir.File("t.json"), .base_url = "http://127.0.0.1:" + std::to_string(port)});
  auto res = r->Send(Context::Background());
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Message().starts_with("telemetry: send: ")) << res.error().Message();
}

// A base URL that no request can be made of fails before anything is
// dialled, as a request fault rather than a transport one.
TEST(Reporter, UnusableURLIsARequestError) {
  TempDir dir;
  struct Case {
    std::string base;
    std::string want;
  };
  // The space sits inside the host, so trimming the ends does not remove it, and the quoted URL
  // shows the report path is added before parsing. The other two have a scheme that is not HTTP
  // and no host.
  std::vector<Case> cases = {
      {"http://exa mple.com", "telemetry: request: parse \"http://exa mple.com/v1/report\": "},
      {"ftp://x", "telemetry: request: unsupported protocol scheme \"ftp\""},
      {"http://", "telemetry: request: http: no Host in request URL"},
  };
  for (const auto& c : cases) {
    // Construction accepts an unusable URL; the fault appears when a report is sent.
    auto r = MustNew({.state_path = dir.File("t.json"), .base_url = c.base});
    auto res = r->Send(Context::Background());
    ASSERT_FALSE(res) << c.base;
    EXPECT_TRUE(res.error().Message().starts_with(c.want)) << res.error().Message();
  }
}

// Without a product name the report names the program it runs in.
TEST(Reporter, ProductDefaultsToTheProgramName) {
  FakeEndpoint ep;
  TempDir dir;
  auto r = MustNew({.state_path = dir.File("t.json"), .base_url = ep.URL()});
  ASSERT_TRUE(r->Send(Context::Background()));
  auto reps = ep.Reports();
  ASSERT_EQ(reps.size(), 1u);
  // The expected name is that of the test executable, so renaming the build target means changing
  // it here and below.
  EXPECT_EQ(reps[0].headers.Get("User-Agent"), "foundation_reporter_test/3.0");
  auto body = platform::json::Parse(reps[0].json);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["product"], "foundation_reporter_test");
  EXPECT_EQ(platform::json::Dump((*body)["usage"]), "{}");
}

TEST(Reporter, WhenNothingIsSent) {
  FakeEndpoint ep;
  TempDir dir;
  LogCapture logs;
  bool enabled = false;
  // The callback is asked on each attempt, not once at construction: the same reporter sends later
  // in this test, after the captured flag is flipped.
  auto off = MustNew(
      {.state_path = dir.File("a.json"), .base_url = ep.URL(), .enabled = [&] { return enabled; }});
  off->SendBestEffort(Context::Background());

  // A version of "dev" is enough to keep a build from reporting, with no other setting involved.
  auto dev = MustNew({.state_path = dir.File("b.json"), .base_url = ep.URL(), .version = "dev"});
  dev->SendBestEffort(Context::Background());

  // A demo installation is recognised from its profile, so the profile has to be gathered before
  // the decision to send.
  auto demo = MustNew({.state_path = dir.File("c.json"),
                       .base_url = ep.URL(),
                       .profile = [](const Context&) { return tel::Profile{.demo = true}; }});
  demo->SendBestEffort(Context::Background());
  // One check covers the three refusals, since they share the endpoint.
  EXPECT_TRUE(ep.Reports().empty());

  enabled = true;
  off->SendBestEffort(Context::Background());
  EXPECT_EQ(ep.Reports().size(), 1u);
  EXPECT_EQ(logs.Count("msg=\"telemetry sent\" install_id=" + off->InstallID()), 1u);

  // A base URL of spaces trims to nothing and means no endpoint. The two best-effort attempts log
  // that once between them, while a direct Send reports it as an error.
  auto none = MustNew({.state_path = dir.File("d.json"), .base_url = "   "});
  none->SendBestEffort(Context::Background());
  none->SendBestEffort(Context::Background());
  EXPECT_EQ(logs.Count("level=INFO msg=\"telemetry disabled: no endpoint configured\""), 1u);
  auto res = none->Send(Context::Background());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "telemetry: no endpoint configured");
}

// The first report follows the 20 ms delay and later ones the 50 ms interval, so three reports
// prove that Run repeats. It ends by returning the cancellation as its error, not a success.
TEST(Reporter, RunReportsUntilCancelled) {
  FakeEndpoint ep;
  TempDir dir;
  auto r = MustNew({.state_path = dir.File("t.json"),
                    .base_url = ep.URL(),
                    .interval = std::chrono::milliseconds(50),
                    .initial_delay = std::chrono::milliseconds(20)});
  Context ctx = Context::WithCancel(Context::Background());
  std::thread t([&] {
    auto res = r->Run(ctx);
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().IsCanceled());
  });
  // Polls instead of sleeping for a fixed time, so a slow machine gets up to 20 s and a fast one
  // moves on at once. Running out of time is caught by the final count.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ep.Reports().size() < 3 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Has to come before the join, which would otherwise wait on a loop that nothing ends.
  ctx.Cancel();
  t.join();
  // At least three, because another report may go out between the last poll and the cancellation.
  EXPECT_GE(ep.Reports().size(), 3u);
}
