// The service runner driven by a tiny service of its own: a real Redis, real
// signals, and the log lines and exit codes operators and scripts rely on.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/config_source.hpp"
#include "foundation/runner.hpp"
#include "foundation/tests/env_var.hpp"
#include "foundation/tests/log_capture.hpp"
#include "platform/flags.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/task_group.hpp"
#include "tests/support/redis_server.hpp"

namespace runner = foundation::runner;
using foundation_test::EnvVar;
using platform::Context;
using platform::Expected;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// The fake service's record, named as every service names these members.
struct FakeConfig {
  std::string api_host = "0.0.0.0";
  int64_t api_port = 8000;
  std::string log_level = "info";
  std::string log_file;
  int64_t log_max_size_mb = 100;
  int64_t log_max_files = 5;
  std::string redis_url = "redis://127.0.0.1:6379";
  std::string telemetry_url;
  std::string config_path;
  foundation::LeaseSettings instance_lease;
};

Expected<FakeConfig> LoadFake() {
  foundation::config::LoadOptions opts;
  auto doc = foundation::config::ReadDocument(opts);
  if (!doc) return std::unexpected(doc.error());
  FakeConfig cfg;
  if (!doc->present) return cfg;
  auto j = platform::json::Parse(doc->bytes);
  if (!j) return platform::Wrap("config parse", j.error());
  if (j->contains("redis_url")) cfg.redis_url = (*j)["redis_url"].get<std::string>();
  if (j->contains("log_file")) cfg.log_file = (*j)["log_file"].get<std::string>();
  cfg.config_path = doc->config_path;
  return cfg;
}

enum class TaskEnd { kSignal, kFail };

// FakeService: one long-lived task that either signals the process (a clean
// stop, as an operator's SIGTERM) or fails. Hooks note what they saw in the
// log, so the order of events is read from one place.
class FakeService {
 public:
  explicit FakeService(TaskEnd end) : end_(end) {}

  runner::Service Describe() {
    runner::Service svc;
    svc.name = "fakesvc";
    svc.add_flags = [this](platform::flags::FlagSet& fs) {
      greeting_ = fs.String("greeting", "hello", "A flag of the service's own");
    };
    svc.load = [this]() -> Expected<runner::Settings> {
      ++loads;
      auto c = LoadFake();
      if (!c) return std::unexpected(c.error());
      cfg = std::move(*c);
      return runner::SettingsOf(cfg);
    };
    svc.announce = [this] {
      platform::log::Info(
          "starting fakesvc",
          {{"greeting", *greeting_}, {"api", runner::ListenAddress(runner::SettingsOf(cfg))}});
    };
    svc.counters = {"fake:telemetry:", {"runs"}};
    svc.prepare = [this](runner::Env& env) -> Expected<void> {
      if (fail_prepare) return platform::Fail("prepare broke");
      platform::log::Info("prepared", {{"has_redis", env.rdb != nullptr}});
      return {};
    };
    svc.build = [this](runner::Env& env, platform::TaskGroup& group) -> Expected<void> {
      env.collector->IncUsage(env.root, "runs");
      if (fail_build) return platform::Fail("build broke");
      group.Go("fake", [this](const Context& ctx) -> Expected<void> {
        if (end_ == TaskEnd::kFail) return platform::Fail("fake task: boom");
        ::kill(::getpid(), SIGTERM);
        (void)platform::SleepFor(ctx, std::chrono::hours(1));
        return std::unexpected(*ctx.Err());
      });
      return {};
    };
    svc.close_devices = [] { platform::log::Info("devices closed"); };
    return svc;
  }

  int Run(std::vector<std::string> args) {
    args.insert(args.begin(), "fakesvc");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    return runner::Run(Describe(), int(argv.size()), argv.data());
  }

  FakeConfig cfg;
  int loads = 0;
  bool fail_prepare = false;
  bool fail_build = false;

 private:
  TaskEnd end_;
  std::string* greeting_ = nullptr;
};

// What is logged before the service's logger is set up lands in early_
// (that logger then writes to standard output and to the configured file).
class Runner : public testsupport::RedisTest {
 protected:
  void SetUp() override {
    RedisTest::SetUp();
    early_ = std::make_shared<foundation_test::StringWriter>();
    platform::log::SetDefault(std::make_shared<platform::log::DefaultHandler>(early_));
    config_ = dir_.File("fake.json");
    log_ = dir_.File("fake.log");
    WriteConfig(URL());
  }
  void TearDown() override {
    platform::log::SetDefault(std::make_shared<platform::log::DefaultHandler>());
  }
  void WriteConfig(const std::string& redis_url) {
    WriteFile(config_, R"({"redis_url": ")" + redis_url + R"(", "log_file": ")" + log_ + "\"}");
  }
  std::string Log() { return std::filesystem::exists(log_) ? ReadFile(log_) : ""; }
  std::string Cmd(const std::string& c) { return testsupport::SharedRedis().Command(c); }

  TempDir dir_;
  std::string config_;
  std::string log_;
  std::shared_ptr<foundation_test::StringWriter> early_;
  EnvVar no_app_config_{"APP_CONFIG", nullptr};
  EnvVar no_state_file_{"TELEMETRY_STATE_FILE", nullptr};
};

size_t Pos(const std::string& text, const std::string& needle) {
  size_t p = text.find(needle);
  EXPECT_NE(p, std::string::npos) << needle << " not in:\n" << text;
  return p;
}

}  // namespace

TEST_F(Runner, CleanStopOnSignal) {
  FakeService fake(TaskEnd::kSignal);
  int code = fake.Run({"-config", config_, "-host", "127.0.0.9", "-port", "9123", "-greeting=hi"});
  EXPECT_EQ(code, 0);

  std::string log = Log();
  size_t start = Pos(log, "level=INFO msg=\"starting fakesvc\" greeting=hi api=127.0.0.9:9123");
  size_t redis = Pos(log, "level=INFO msg=\"redis connected\" url=" + URL());
  size_t prepared = Pos(log, "msg=prepared has_redis=true");
  size_t complete = Pos(log, "level=INFO msg=\"shutdown complete\"\n");
  size_t closed = Pos(log, "msg=\"devices closed\"");
  EXPECT_LT(start, redis);
  EXPECT_LT(redis, prepared);
  EXPECT_LT(prepared, complete);
  EXPECT_LT(complete, closed);
  EXPECT_EQ(log.find("shutdown with error"), std::string::npos);

  // The flags beat the document; -config became the source and the state
  // file lies beside it.
  EXPECT_EQ(fake.cfg.api_host, "127.0.0.9");
  EXPECT_EQ(fake.cfg.api_port, 9123);
  EXPECT_EQ(fake.cfg.config_path, config_);
  EXPECT_TRUE(std::filesystem::exists(dir_.File("telemetry.json")));

  // The counters live where the service's layout says.
  EXPECT_EQ(Cmd("GET fake:telemetry:restarts"), "$1");
  EXPECT_EQ(Cmd("HGET fake:telemetry:usage runs"), "$1");
}

TEST_F(Runner, FailedTaskEndsTheRunWithStatusOne) {
  FakeService fake(TaskEnd::kFail);
  EXPECT_EQ(fake.Run({"-config", config_}), 1);
  std::string log = Log();
  Pos(log, "level=ERROR msg=\"shutdown with error\" error=\"fake task: boom\"");
  // No clean-up after a failure.
  EXPECT_EQ(log.find("shutdown complete"), std::string::npos);
  EXPECT_EQ(log.find("devices closed"), std::string::npos);
}

TEST_F(Runner, StartUpFailures) {
  int closed_port = testsupport::FreePort();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string redis_url;  // written to the document
    int want;
    std::string early;  // expected in the log before the service's logger
    std::string line;   // expected in the service's log
  };
  std::vector<Case> cases = {
      {"unknown flag", {"-nope"}, URL(), 2, "", ""},
      {"bad flag value", {"-port", "x"}, URL(), 2, "", ""},
      {"help", {"-h"}, URL(), 0, "", ""},
      {"missing document",
       {"-config", dir_.File("absent.json")},
       URL(),
       1,
       "ERROR failed to load config error=\"config load: open " + dir_.File("absent.json") +
           ": No such file or directory\"",
       ""},
      {"bad redis url",
       {"-config", config_},
       "bogus://x",
       1,
       "",
       "level=ERROR msg=\"invalid redis url\" url=bogus://x error="},
      {"redis unreachable",
       {"-config", config_},
       "redis://127.0.0.1:" + std::to_string(closed_port),
       1,
       "",
       "level=ERROR msg=\"redis connection failed\" error="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unsetenv("APP_CONFIG");  // -config sets it only when it is empty
    std::filesystem::remove(log_);
    early_->Clear();
    platform::log::SetDefault(std::make_shared<platform::log::DefaultHandler>(early_));
    WriteConfig(c.redis_url);
    FakeService fake(TaskEnd::kSignal);
    EXPECT_EQ(fake.Run(c.args), c.want);
    if (c.want == 2 || c.args[0] == "-h") {
      EXPECT_EQ(fake.loads, 0);
    }
    if (!c.early.empty()) {
      EXPECT_NE(early_->Text().find(c.early), std::string::npos) << early_->Text();
    }
    if (!c.line.empty()) Pos(Log(), c.line);
    EXPECT_EQ(Log().find("redis connected"), std::string::npos);
  }
}

TEST_F(Runner, FailedPrepareOrBuildEndsTheRun) {
  for (bool in_prepare : {true, false}) {
    SCOPED_TRACE(in_prepare ? "prepare" : "build");
    ::unsetenv("APP_CONFIG");  // -config sets it only when it is empty
    std::filesystem::remove(log_);
    FakeService fake(TaskEnd::kSignal);
    fake.fail_prepare = in_prepare;
    fake.fail_build = !in_prepare;
    EXPECT_EQ(fake.Run({"-config", config_}), 1);
    std::string log = Log();
    Pos(log, std::string("level=ERROR msg=\"shutdown with error\" error=\"") +
                 (in_prepare ? "prepare" : "build") + " broke\"");
    EXPECT_EQ(log.find("shutdown complete"), std::string::npos);
  }
}

TEST_F(Runner, ReporterThatCannotStartLeavesTheServiceRunning) {
  // The state file would have to be inside a regular file.
  WriteFile(dir_.File("plain"), "x");
  EnvVar state("TELEMETRY_STATE_FILE", dir_.File("plain/telemetry.json").c_str());
  FakeService fake(TaskEnd::kSignal);
  EXPECT_EQ(fake.Run({"-config", config_}), 0);
  std::string log = Log();
  size_t disabled =
      Pos(log, "level=WARN msg=\"telemetry disabled\" error=\"telemetry: read state: open ");
  EXPECT_LT(disabled, Pos(log, "msg=\"shutdown complete\""));
}

TEST(RunnerStatePath, Rules) {
  EnvVar none("TELEMETRY_STATE_FILE", nullptr);
  EXPECT_EQ(runner::StatePath(""), "telemetry.json");
  EXPECT_EQ(runner::StatePath("/etc/svc/config.json"), "/etc/svc/telemetry.json");
  EXPECT_EQ(runner::StatePath("https://example.com/config.json"), "telemetry.json");
  EXPECT_EQ(runner::StatePath("config.json"), "telemetry.json");
  EnvVar set("TELEMETRY_STATE_FILE", "/var/lib/svc/t.json");
  EXPECT_EQ(runner::StatePath("/etc/svc/config.json"), "/var/lib/svc/t.json");
}
