/*
 * Checks how the service's configuration is loaded, overridden and saved, with real files in
 * temporary directories and real environment variables. A typical test writes a document, points
 * APP_CONFIG at it, loads it through the fixture and compares fields; the save tests compare the
 * whole text of the file. The environment belongs to the process, so the fixture clears the
 * service's variables before a test and puts the old values back after it. Tests that share a
 * process must therefore not run at the same time.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "foundation/config_source.hpp"
#include "slotd/src/config/config.hpp"
#include "slotd/src/config/config_json.hpp"
#include "tests/support/support.hpp"

using slotd::config::Config;
using slotd::config::Controller;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// The variables the fixture clears and restores. One that a test sets must be listed here, or its
// value outlasts the test and reaches the next one.
const char* kVars[] = {
    "APP_CONFIG",          "REDIS_URL", "API_HOST",         "API_PORT",  "DEBUG",
    "DRIFT_FIX_DISABLED",  "LOG_LEVEL", "PTL_ACTIVE_FIRST", "TELEMETRY", "TELEMETRY_URL",
    "TELEMETRY_STATE_FILE"};

// Each test starts from an environment without the service's variables.
class SlotdConfig : public ::testing::Test {
 protected:
  // Remembers the variables that were set, an empty value included; one that was absent gets no
  // entry and so stays absent after TearDown.
  void SetUp() override {
    for (const char* v : kVars) {
      // The value is copied into a string before unsetenv, which may invalidate the pointer getenv
      // returned.
      if (const char* old = std::getenv(v)) saved_.emplace_back(v, old);
      ::unsetenv(v);
    }
  }
  // Clears the whole list first, so that a variable the test set but the caller's environment
  // lacked does not remain, then restores the saved ones.
  void TearDown() override {
    for (const char* v : kVars) ::unsetenv(v);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  static void Set(const char* k, const std::string& v) { ::setenv(k, v.c_str(), 1); }

  // A failed load is recorded as a non-fatal failure and a default Config is returned, so the test
  // runs on without reading an empty result. Checks of default values may then still pass, but the
  // test as a whole fails. Tests that expect an error call Load directly.
  Config MustLoad() {
    auto c = slotd::config::Load();
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    return c ? *c : Config{};
  }

  std::vector<std::pair<std::string, std::string>> saved_;
};

}  // namespace

// A file that does not exist is no error: the load succeeds with the built-in values.
TEST_F(SlotdConfig, DefaultsWhenTheFileIsMissing) {
  TempDir dir;
  Set("APP_CONFIG", dir.File("absent.json"));
  Config c = MustLoad();
  // The path stays empty although APP_CONFIG names one, since no file was read; this is what makes
  // the save below a successful no-op.
  EXPECT_EQ(c.config_path, "");
  EXPECT_EQ(c.api_port, 8000);
  EXPECT_EQ(c.api_host, "0.0.0.0");
  EXPECT_EQ(c.redis_url, "redis://127.0.0.1:6379");
  EXPECT_EQ(c.log_level, "info");
  EXPECT_TRUE(c.telemetry_enabled);
  EXPECT_EQ(c.telemetry_url, "");
  EXPECT_TRUE(c.controllers.empty());
  EXPECT_EQ(c.poll_interval, std::chrono::milliseconds(250));
  EXPECT_EQ(c.modbus_timeout, std::chrono::seconds(2));
  EXPECT_EQ(c.health_scan_interval, std::chrono::seconds(0));
  // Saving is skipped without a path.
  EXPECT_TRUE(slotd::config::SaveConfig(c.config_path, c));
  EXPECT_FALSE(std::filesystem::exists(dir.File("absent.json")));
}

// Keys match whatever their case ("Api_Port", "IP", "URL"), a null leaves the default in place,
// and unknown keys are ignored.
TEST_F(SlotdConfig, FileKeysNullsAndControllerDefaults) {
  TempDir dir;
  std::string path = dir.File("config.json");
  WriteFile(path, R"({
    "LOG_LEVEL": null, "Api_Port": 9100, "api_log": "/var/log/old.log",
    "poll_interval_ms": -5, "health_scan_interval_sec": 0,
    "controllers": [
      {"ip": "127.0.0.5", "start_id": 1, "end_id": 3},
      {"IP": "127.0.0.6", "port": 5020, "ids": [], "start_id": 5, "end_id": 3,
       "device_type": "1Sub_6Count", "webhooks": [{"url": "http://h/x", "events": ["button"]}]},
      {"ip": "127.0.0.7", "ids": [9, 4]}
    ],
    "webhooks": [{"URL": "http://h/all"}],
    "unknown": {"x": 1}})");
  Set("APP_CONFIG", path);
  Config c = MustLoad();
  EXPECT_EQ(c.config_path, path);
  EXPECT_EQ(c.log_level, "info");
  EXPECT_EQ(c.api_port, 9100);
  // The value comes from the "api_log" key, which fills log_file when the document has no
  // "log_file".
  EXPECT_EQ(c.log_file, "/var/log/old.log");
  // Negative intervals are neither refused nor clamped: -5 in the file is -5 ms here.
  EXPECT_EQ(c.poll_interval, std::chrono::milliseconds(-5));
  ASSERT_EQ(c.controllers.size(), 3u);
  EXPECT_EQ(c.controllers[0].port, 502);
  EXPECT_EQ(c.controllers[0].device_type, "2Sub_4Count");
  // The range includes both ends, so 1 to 3 gives three units.
  EXPECT_EQ(c.controllers[0].AllIDs(), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(c.controllers[1].ip, "127.0.0.6");
  EXPECT_EQ(c.controllers[1].port, 5020);
  // An empty "ids" list falls back to the range, and 5 to 3 runs backwards, so there are no units.
  EXPECT_TRUE(c.controllers[1].AllIDs().empty());
  ASSERT_EQ(c.controllers[1].webhooks.size(), 1u);
  EXPECT_EQ(c.controllers[1].webhooks[0].events, std::vector<std::string>{"button"});
  // An explicit list keeps its order: 9 stays ahead of 4.
  EXPECT_EQ(c.controllers[2].AllIDs(), (std::vector<int64_t>{9, 4}));
  ASSERT_EQ(c.webhooks.size(), 1u);
  EXPECT_EQ(c.webhooks[0].url, "http://h/all");
}

// A document that was read but cannot be used fails with the "config parse: " prefix, and a path
// that cannot be read fails with "config load: ". An empty file belongs to the first group; unlike
// a missing file, it does not mean defaults.
TEST_F(SlotdConfig, ParseErrors) {
  TempDir dir;
  std::string path = dir.File("config.json");
  for (const char* doc :
       {// Values of the wrong JSON type.
        R"({"api_port": "8000"})", R"({"controllers": {}})", R"({"debug": "true"})",
        R"({"api_port": 8000.5})", R"({"controllers": [{"ids": ["1"]}]})",
        R"({"webhooks": [{"events": "button"}]})",
        // Documents that are not one JSON object.
        "[]", R"("config")", "42", "true", "", "not json", R"({"api_port": 1} {})",
        R"({"api_port": 1)"}) {
    WriteFile(path, doc);
    Set("APP_CONFIG", path);
    auto c = slotd::config::Load();
    ASSERT_FALSE(c) << doc;
    EXPECT_TRUE(c.error().Message().starts_with("config parse: ")) << c.error().Message();
  }
  // A directory is not a missing file: reading it fails the load.
  Set("APP_CONFIG", dir.Path().string());
  // Loaded directly, not through MustLoad, because the error itself is under test.
  auto c = slotd::config::Load();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Message().starts_with("config load: ")) << c.error().Message();
}

// Unit numbers 1 to 247 are accepted, and the error names the controller and one offending id. For
// the range 240 to 250 that is its end, 250, not 248, the first id past the limit. For the list 3,
// 248, 254 it is the first bad entry, 248. The text is compared whole, so a change of wording must
// be made here too.
TEST_F(SlotdConfig, UnitIDsOutsideTheBusRangeAreRefused) {
  TempDir dir;
  std::string path = dir.File("config.json");
  struct Case {
    const char* controllers;
    const char* error;  // empty: accepted
  };
  for (const Case& c : std::vector<Case>{
           {R"([{"ip": "127.0.0.5", "start_id": 1, "end_id": 247}])", ""},
           {R"([{"ip": "127.0.0.5", "ids": [1, 247]}])", ""},
           {R"([{"ip": "127.0.0.5", "start_id": 5, "end_id": 3}])", ""},  // no units
           {R"([{"ip": "127.0.0.5", "start_id": 240, "end_id": 250}])",
            "config parse: controller 127.0.0.5: PTL id 250 вне допустимого диапазона 1-247"},
           {R"([{"ip": "127.0.0.6", "ids": [3, 248, 254]}])",
            "config parse: controller 127.0.0.6: PTL id 248 вне допустимого диапазона 1-247"},
           {R"([{"ip": "127.0.0.7", "ids": [-1]}])",
            "config parse: controller 127.0.0.7: PTL id -1 вне допустимого диапазона 1-247"},
           // A controller without units, as older files hold it, still loads.
           {R"([{"ip": "127.0.0.8"}])", ""},
           {R"([{"ip": "127.0.0.8", "ids": [0]}])", ""},
       }) {
    WriteFile(path, std::string(R"({"controllers": )") + c.controllers + "}");
    Set("APP_CONFIG", path);
    auto loaded = slotd::config::Load();
    // Tests for the empty string by its first character.
    if (*c.error == 0) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // successful load.
      EXPECT_TRUE(loaded) << c.controllers << ": " << loaded.error().Message();
    } else {
      ASSERT_FALSE(loaded) << c.controllers;
      EXPECT_EQ(loaded.error().Message(), c.error);
    }
  }
}

// A lone null, even with white space around it, counts as a document without settings, while other
// non-objects such as 42 or [] are parse errors.
TEST_F(SlotdConfig, NullDocumentMeansDefaults) {
  TempDir dir;
  std::string path = dir.File("config.json");
  WriteFile(path, " null\n");
  Set("APP_CONFIG", path);
  Config c = MustLoad();
  EXPECT_EQ(c.api_port, 8000);
  EXPECT_EQ(c.config_path, path);  // a file was read: saves go there
}

// Zero and negative values pass through unchanged. The eight inputs all differ, so a duration
// computed from the wrong field would show, and the expected units catch seconds taken for
// milliseconds.
TEST_F(SlotdConfig, DurationsAreAPlainMultiplication) {
  Config c;
  c.poll_interval_ms = 7;
  c.full_poll_interval_ms = 0;
  c.reconcile_interval_sec = -3;
  c.apply_timeout_sec = 11;
  c.modbus_timeout_sec = 1;
  c.broadcast_delay_ms = -1;
  c.monitor_interval_sec = 9;
  c.health_scan_interval_sec = 60;
  // The integer fields were set by hand, so the durations follow them only after this call.
  c.ComputeDurations();
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  EXPECT_EQ(c.poll_interval, milliseconds(7));
  EXPECT_EQ(c.full_poll_interval, milliseconds(0));
  EXPECT_EQ(c.reconcile_interval, seconds(-3));
  EXPECT_EQ(c.apply_timeout, seconds(11));
  EXPECT_EQ(c.modbus_timeout, seconds(1));
  EXPECT_EQ(c.broadcast_delay, milliseconds(-1));
  EXPECT_EQ(c.monitor_interval, seconds(9));
  EXPECT_EQ(c.health_scan_interval, seconds(60));
}

// The file turns telemetry and active-first polling on and debug off, so that each variable has
// something to change. A value that is not understood leaves the file's setting: "abc" keeps port
// 9100, "yes" does not turn debug on and "off" does not turn telemetry off. An empty REDIS_URL
// counts as not set.
TEST_F(SlotdConfig, EnvironmentOverridesTheFile) {
  TempDir dir;
  std::string path = dir.File("config.json");
  WriteFile(path, R"({"api_port": 9100, "redis_url": "redis://file:1", "debug": false,
    "telemetry_enabled": true, "active_first_polling": true, "log_level": "error"})");
  Set("APP_CONFIG", path);

  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    std::function<void(const Config&)> check;
  };
  // Each case holds the variables to set and a check of the resulting configuration.
  std::vector<Case> cases = {
      {{{"API_PORT", "abc"}}, [](const Config& c) { EXPECT_EQ(c.api_port, 9100); }},
      {{{"API_PORT", "9200"}}, [](const Config& c) { EXPECT_EQ(c.api_port, 9200); }},
      {{{"DEBUG", "yes"}}, [](const Config& c) { EXPECT_FALSE(c.debug); }},
      {{{"DEBUG", "1"}}, [](const Config& c) { EXPECT_TRUE(c.debug); }},
      {{{"DRIFT_FIX_DISABLED", "true"}},
       [](const Config& c) { EXPECT_TRUE(c.drift_fix_disabled); }},
      {{{"TELEMETRY", "off"}}, [](const Config& c) { EXPECT_TRUE(c.telemetry_enabled); }},
      {{{"TELEMETRY", "0"}}, [](const Config& c) { EXPECT_FALSE(c.telemetry_enabled); }},
      {{{"PTL_ACTIVE_FIRST", "no"}}, [](const Config& c) { EXPECT_TRUE(c.active_first_polling); }},
      {{{"PTL_ACTIVE_FIRST", "0"}}, [](const Config& c) { EXPECT_FALSE(c.active_first_polling); }},
      {{{"LOG_LEVEL", "debug"}, {"REDIS_URL", "redis://env:2"}, {"TELEMETRY_URL", "http://t"}},
       [](const Config& c) {
         EXPECT_EQ(c.log_level, "debug");
         EXPECT_EQ(c.redis_url, "redis://env:2");
         EXPECT_EQ(c.telemetry_url, "http://t");
       }},
      {{{"REDIS_URL", ""}}, [](const Config& c) { EXPECT_EQ(c.redis_url, "redis://file:1"); }},
  };
  for (const auto& cs : cases) {
    for (const auto& [k, v] : cs.env) Set(k, v);
    cs.check(MustLoad());
    // Removed after each case, so the next one starts from the file's values alone.
    for (const auto& [k, v] : cs.env) ::unsetenv(k);
  }
}

// DEBUG and DRIFT_FIX_DISABLED can turn their switch on but not off, and TELEMETRY can turn its
// switch off but not on. PTL_ACTIVE_FIRST works in both directions: "no" and even "FALSE" turn it
// on here, "false" leaves it off, an empty value changes nothing, and "0" turns it off in the test
// above.
TEST_F(SlotdConfig, OverridesOnlyMoveOneWay) {
  // A file that has turned the switches the other way round.
  TempDir dir;
  std::string path = dir.File("config.json");
  WriteFile(path, R"({"active_first_polling": false, "telemetry_enabled": false, "debug": true,
    "drift_fix_disabled": true, "api_port": 9100})");
  Set("APP_CONFIG", path);
  struct Case {
    const char* var;
    const char* value;
    // A pointer to member, so one table can cover several switches of Config.
    bool Config::*field;
    bool want;
  };
  for (const auto& c : std::vector<Case>{
           {"PTL_ACTIVE_FIRST", "no", &Config::active_first_polling, true},
           {"PTL_ACTIVE_FIRST", "FALSE", &Config::active_first_polling, true},
           {"PTL_ACTIVE_FIRST", "", &Config::active_first_polling, false},
           {"PTL_ACTIVE_FIRST", "false", &Config::active_first_polling, false},
           {"TELEMETRY", "true", &Config::telemetry_enabled, false},
           {"TELEMETRY", "1", &Config::telemetry_enabled, false},
           {"DEBUG", "false", &Config::debug, true},
           {"DEBUG", "0", &Config::debug, true},
           {"DRIFT_FIX_DISABLED", "false", &Config::drift_fix_disabled, true},
       }) {
    Set(c.var, c.value);
    // The dot binds tighter than the .* operator, so this reads the member of the loaded Config
    // that c.field selects.
    EXPECT_EQ(MustLoad().*c.field, c.want) << c.var << "=" << c.value;
    ::unsetenv(c.var);
  }
  // The whole string must be a decimal integer. Surrounding blanks, a hexadecimal prefix or a
  // fraction make it invalid, and the file's 9100 stays. Each pass overwrites the variable, and
  // TearDown removes the last value.
  for (const char* port : {"", " 9200", "9200 ", "0x10", "92.5"}) {
    Set("API_PORT", port);
    EXPECT_EQ(MustLoad().api_port, 9100) << "API_PORT=" << port;
  }
  Set("API_PORT", "-1");  // a valid integer, though no port
  // The override checks the syntax, not the range.
  EXPECT_EQ(MustLoad().api_port, -1);
}

// The three ports 1111, 2222 and 3333 tell which source won: the file named by APP_CONFIG, the
// file named by the flag, or the environment.
TEST_F(SlotdConfig, PrecedenceOfSourcesAndFlags) {
  TempDir dir;
  std::string env_file = dir.File("env.json"), flag_file = dir.File("flag.json");
  WriteFile(env_file, R"({"api_port": 1111, "api_host": "127.10.1.1"})");
  WriteFile(flag_file, R"({"api_port": 2222})");

  // APP_CONFIG beats -config.
  Set("APP_CONFIG", env_file);
  // Must come before the load, which takes no arguments and so has to find the chosen file by
  // itself.
  foundation::config::ApplyConfigFlag(flag_file);
  EXPECT_EQ(MustLoad().api_port, 1111);

  // -config is used when APP_CONFIG is empty.
  Set("APP_CONFIG", "");
  foundation::config::ApplyConfigFlag(flag_file);
  // The path shows which file was read; an empty APP_CONFIG does not block the flag.
  EXPECT_EQ(MustLoad().config_path, flag_file);

  // File < environment < flags.
  Set("APP_CONFIG", env_file);
  Set("API_PORT", "3333");
  Set("API_HOST", "127.10.2.2");
  Config c = MustLoad();
  EXPECT_EQ(c.api_port, 3333);
  // An empty host and port 0 stand for flags not given, so the environment's values stay.
  foundation::config::ApplyHostPortFlags("", 0, c.api_host, c.api_port);
  EXPECT_EQ(c.api_port, 3333);
  EXPECT_EQ(c.api_host, "127.10.2.2");
  // The flags work on an already loaded Config, so they must be applied after the load to have the
  // last word.
  foundation::config::ApplyHostPortFlags("127.0.0.1", 4444, c.api_host, c.api_port);
  EXPECT_EQ(c.api_port, 4444);
  EXPECT_EQ(c.api_host, "127.0.0.1");
}

// Every setting the service loads is written, so an operator's telemetry
// opt-out (or any other setting) survives a save and a restart.
TEST_F(SlotdConfig, SaveConfigWritesEverySetting) {
  TempDir dir;
  std::string path = dir.File("config.json");
  // SaveConfig writes the settings it knows, so the unknown "comment" key is gone from the
  // expected text below; SaveControllers, tested next, keeps it.
  WriteFile(path, R"({"telemetry_enabled": false, "comment": "x", "api_port": 9100,
    "controllers": [{"ip": "127.0.0.5", "start_id": 1, "end_id": 2}]})");
  ::chmod(path.c_str(), 0640);
  Set("APP_CONFIG", path);
  Config c = MustLoad();
  EXPECT_FALSE(c.telemetry_enabled);
  c.webhooks.push_back({"http://h/<x>", {}});
  ASSERT_TRUE(slotd::config::SaveConfig(c.config_path, c));
  // Compared byte by byte: top-level keys in alphabetical order, four blanks of indentation and a
  // final newline. The controller's keys keep an order of their own, and its empty "ids" and
  // "webhooks" are left out, while the empty "events" of a webhook is written. A new setting or a
  // changed default needs a change here.
  EXPECT_EQ(ReadFile(path), R"({
    "active_first_polling": true,
    "api_host": "0.0.0.0",
    "api_log": "",
    "api_port": 9100,
    "apply_timeout_sec": 10,
    "broadcast_delay_ms": 1000,
    "clean_ptl_on_startup": false,
    "controllers": [
        {
            "ip": "127.0.0.5",
            "port": 502,
            "start_id": 1,
            "end_id": 2,
            "device_type": "2Sub_4Count"
        }
    ],
    "db_path": "",
    "debug": false,
    "demo": false,
    "drift_fix_disabled": false,
    "full_poll_interval_ms": 1000,
    "health_scan_interval_sec": 0,
    "log_file": "",
    "log_level": "info",
    "log_max_files": 5,
    "log_max_size_mb": 100,
    "modbus_timeout_sec": 2,
    "monitor_interval_sec": 5,
    "poll_interval_ms": 250,
    "poll_only_active": true,
    "reconcile_interval_sec": 5,
    "redis_url": "redis://127.0.0.1:6379",
    "task_concurrency": "parallel",
    "telemetry_enabled": false,
    "telemetry_url": "",
    "unit_degrade_threshold": 5,
    "unit_unreachable_threshold": 30,
    "webhooks": [
        {
            "url": "http://h/\u003cx\u003e",
            "events": []
        }
    ]
}
)");
  struct stat st {};
  ::stat(path.c_str(), &st);
  // The save must keep the permissions given above; a file created afresh with default ones could
  // fail here. The mask drops the file type bits from st_mode.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // After a restart telemetry stays off.
  EXPECT_FALSE(MustLoad().telemetry_enabled);
}

// SaveControllers edits the document on disk: it replaces "controllers", keeps the other keys,
// known or not, and adds no defaults.
TEST_F(SlotdConfig, SaveControllersKeepsEverythingElse) {
  TempDir dir;
  std::string path = dir.File("config.json");
  WriteFile(path, R"({"telemetry_enabled": false, "comment": "keep", "controllers": []})");
  Controller c;
  c.ip = "127.0.10.9";
  c.port = 502;
  c.ids = {1, 2};
  c.device_type = "2Sub_4Count";
  ASSERT_TRUE(slotd::config::SaveControllers(path, {c}));
  // With a list of ids the range is not written, so "start_id" and "end_id" are absent.
  EXPECT_EQ(ReadFile(path), R"({
    "comment": "keep",
    "controllers": [
        {
            "ip": "127.0.10.9",
            "port": 502,
            "ids": [
                1,
                2
            ],
            "device_type": "2Sub_4Count"
        }
    ],
    "telemetry_enabled": false
}
)");
  // Without a path there is nothing to write to, and the call still reports success.
  EXPECT_TRUE(slotd::config::SaveControllers("", {c}));
}

// A backward range gives no units and 5 to 5 gives one. Once "ids" has an entry the range is
// ignored: the result is 7 alone, though 5 to 5 is still set.
TEST(SlotdController, AllIDs) {
  Controller c;
  c.start_id = 5;
  c.end_id = 3;
  EXPECT_TRUE(c.AllIDs().empty());
  c.end_id = 5;
  EXPECT_EQ(c.AllIDs(), std::vector<int64_t>{5});
  c.ids = {7};
  EXPECT_EQ(c.AllIDs(), std::vector<int64_t>{7});
}
