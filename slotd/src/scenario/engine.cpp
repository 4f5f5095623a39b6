#include "slotd/src/scenario/engine.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "foundation/config_decode.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/redis.hpp"
#include "platform/timefmt.hpp"
#include "slotd/src/ptl/keys.hpp"
#include "slotd/src/scenario/runner.hpp"
#include "slotd/src/scenario/task_record.hpp"

namespace slotd::scenario {

namespace log = platform::log;
using platform::Context;
using platform::Expected;
using platform::json::Json;

namespace {

// Redis writes of a finished task get their own limit: the task's context
// is over by then.
constexpr auto kRecordTimeout = std::chrono::seconds(5);
constexpr auto kReceiveWait = std::chrono::seconds(1);
constexpr auto kResubscribeWait = std::chrono::seconds(1);

const foundation::config::FieldTable<ptl::ButtonEvent>& ButtonEventTable() {
  using E = ptl::ButtonEvent;
  static const foundation::config::FieldTable<E> t =
      foundation::config::FieldTable<E>()
          .Int("unit", &E::unit)
          .String("controller_ip", &E::controller_ip)
          .String("button_type", &E::button_type)
          .String("timestamp", &E::timestamp)
          .Int("number", &E::number)
          .Int("sub", &E::sub)
          .Int("fun_hold_counter", &E::fun_hold_counter);
  return t;
}

std::optional<ptl::ButtonEvent> decodeButtonEvent(std::string_view text) {
  auto doc = platform::json::Parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto ev = ButtonEventTable().DecodeValue(*doc);
  if (!ev) return std::nullopt;
  return std::move(*ev);
}

constexpr std::string_view kTooManyTasks = "too many running tasks";

bool knownMode(std::string_view m) {
  return m == kModeConfirm || m == kModeGuide || m == kModeFire;
}

// runningStatus: the first status of a task or demo, started now.
TaskStatus runningStatus(std::string id, std::string name, std::string_view mode, int64_t total) {
  const auto started =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  TaskStatus st;
  st.id = std::move(id);
  st.name = std::move(name);
  st.mode = std::string(mode);
  st.state = std::string(kStateRunning);
  st.total = total;
  st.started = started;
  st.started_at = platform::timefmt::FormatRFC3339(started, platform::timefmt::Zone::kLocal,
                                                   platform::timefmt::Fraction::kNone);
  return st;
}

}  // namespace

std::string TaskKey(std::string_view id) { return fmt::format("ptl:scenarios:tasks:{}", id); }

Engine::Engine(std::shared_ptr<platform::redis::Client> rdb, Hooks hooks, WebhookHook webhook,
               EngineSettings settings)
    : rdb_(std::move(rdb)),
      hooks_(std::move(hooks)),
      webhook_(std::move(webhook)),
      settings_(std::move(settings)),
      pool_(settings_.threads) {}

Engine::~Engine() {
  Release();
  {
    std::unique_lock lock(mu_);
    stopDemos();
  }
  demo_tasks_.Stop();
}

void Engine::stopDemos() {
  for (auto& [id, d] : demos_) d->Stop();
}

size_t Engine::Release() {
  std::vector<std::shared_ptr<Runner>> released;
  {
    std::unique_lock lock(mu_);
    released.reserve(running_.size());
    for (auto& [id, r] : running_) released.push_back(r);
    running_.clear();
  }
  // Outside the lock: a step under way may need it to complete.
  for (auto& r : released) r->Release();
  if (!released.empty()) log::Info("tasks released", {{"count", int64_t(released.size())}});
  return released.size();
}

Expected<size_t> Engine::ResumeStored(const Context& ctx) {
  auto records = LoadRunningRecords(ctx, *rdb_);
  if (!records) return platform::Wrap("resume tasks", records.error());
  // Oldest first, so that where tasks share a unit the later one's light
  // wins, as it did when they started.
  std::stable_sort(records->begin(), records->end(),
                   [](const RunningRecord& a, const RunningRecord& b) {
                     return a.status.started < b.status.started;
                   });
  const std::vector<DemoController> configured =
      settings_.controllers ? settings_.controllers() : std::vector<DemoController>{};
  size_t resumed = 0;
  for (auto& rec : *records)
    if (resumeOne(std::move(rec), configured)) ++resumed;
  log::Info("tasks resumed", {{"count", int64_t(resumed)}});
  return resumed;
}

namespace {

// whyNotHere: why a stored task cannot run on the configured controllers;
// empty when it can.
std::string whyNotHere(const Task& t, const std::vector<DemoController>& configured) {
  for (const auto& c : t.commands) {
    auto it = std::find_if(configured.begin(), configured.end(),
                           [&](const DemoController& d) { return d.ip == c.controller_ip; });
    if (it == configured.end())
      return fmt::format("controller {} is no longer configured", c.controller_ip);
    if (std::find(it->units.begin(), it->units.end(), c.unit) == it->units.end())
      return fmt::format("unit no longer configured on controller {}", c.controller_ip);
  }
  return {};
}

}  // namespace

bool Engine::resumeOne(RunningRecord rec, const std::vector<DemoController>& configured) {
  Runner::Resumed how{rec.deadline, whyNotHere(rec.task, configured)};
  const std::string id = rec.task.id;
  rec.status.state = std::string(kStateRunning);
  auto runner =
      std::make_shared<Runner>(*this, std::move(rec.task), std::move(rec.status), std::move(how));
  {
    std::unique_lock lock(mu_);
    if (running_.contains(id) || demos_.contains(id)) return false;
    running_.emplace(id, runner);
  }
  log::Info("task resumed", {{"id", id}, {"mode", runner->task().mode}});
  runner->Start();
  return true;
}

Expected<TaskStatus> Engine::RunTask(Task task) {
  if (task.id.empty()) task.id = NowID();
  if (task.created_at.empty()) task.created_at = NowRFC3339();
  const bool exclusive = task.mode != kModeFire && settings_.concurrency &&
                         settings_.concurrency() == kPolicyExclusive;

  TaskStatus st = runningStatus(task.id, task.name, task.mode, int64_t(task.commands.size()));
  auto runner = std::make_shared<Runner>(*this, std::move(task), std::move(st));
  const Task& t = runner->task();

  TaskStatus initial;
  {
    // One hold of the exclusive lock for every check and the insert, so two
    // requests for one controller cannot both pass before either is listed.
    std::unique_lock lock(mu_);
    if (exclusive) {
      for (const auto& ip : runner->ControllerIPs())
        for (const auto& [id, other] : running_) {
          if (other->task().mode == kModeFire) continue;
          const auto& ips = other->ControllerIPs();
          if (std::find(ips.begin(), ips.end(), ip) != ips.end())
            return platform::Fail(fmt::format("controller {} already has active task {}", ip, id));
        }
    }
    if (!knownMode(t.mode)) return platform::Fail(fmt::format("unknown mode: {}", t.mode));
    if (running_.size() >= settings_.max_tasks)
      return platform::Fail(fmt::format("{} (at most {})", kTooManyTasks, settings_.max_tasks));
    if (running_.contains(t.id) || demos_.contains(t.id))
      return platform::Fail(fmt::format("task {} already running", t.id));
    running_.emplace(t.id, runner);
    initial = runner->status;
  }
  runner->Start();
  return initial;
}

bool Engine::TooManyTasks(const platform::Error& e) {
  return e.Message().starts_with(kTooManyTasks);
}

void Engine::EndTasksOn(const std::string& ip, const std::optional<std::vector<int64_t>>& units,
                        const std::string& reason) {
  std::unique_lock lock(mu_);
  for (auto& [id, r] : running_) {
    if (r->status.state != kStateRunning) continue;
    const auto& cmds = r->task().commands;
    const bool uses = std::any_of(cmds.begin(), cmds.end(), [&](const TaskCommand& c) {
      return c.controller_ip == ip &&
             (!units || std::find(units->begin(), units->end(), c.unit) != units->end());
    });
    if (!uses) continue;
    r->status.reason = reason;
    r->Cancel();
    log::Info("task cancelled", {{"id", id}, {"reason", reason}});
  }
  if (units) return;
  for (auto& [id, d] : demos_)
    if (d->IP() == ip) d->Stop();
}

Expected<void> Engine::StopTask(const std::string& id) {
  std::shared_lock lock(mu_);
  // A task that has reached its final state stays listed until its record
  // is stored; it is no longer running, so it cannot be stopped again.
  if (auto it = running_.find(id);
      it != running_.end() && it->second->status.state == kStateRunning) {
    it->second->Cancel();
    return {};
  }
  if (auto it = demos_.find(id); it != demos_.end() && it->second->status.state == kStateRunning) {
    it->second->Stop();
    return {};
  }
  return platform::Fail(fmt::format("task {} not found", id));
}

Expected<std::string> Engine::StartDemo(const std::string& program, const std::string& ip) {
  auto run = std::make_shared<DemoRun>(
      program, ip,
      runningStatus(DemoID(program), fmt::format("Demo: {} on {}", program, ip), kModeFire, 0),
      hooks_, settings_.controllers, *rdb_, mu_, demo_tasks_.Ctx());
  {
    std::unique_lock lock(mu_);
    // Once the engine stops, a demo would never run and never leave the table.
    if (demo_tasks_.Ctx().Done()) return platform::Fail("scenario engine stopped");
    for (const auto& [id, d] : demos_)
      if (d->IP() == ip)
        return platform::Fail(fmt::format("controller {} already has a running demo: {}", ip, id));
    if (demos_.contains(run->ID()) || running_.contains(run->ID()))
      return platform::Fail(fmt::format("task {} already running", run->ID()));
    demos_.emplace(run->ID(), run);
  }
  demo_tasks_.Go([this, run](const Context&) {
    run->Run();
    // Logged before the run leaves the list, so that whoever sees it gone
    // finds the line.
    log::Info("demo stopped", {{"program", run->Program()}, {"ip", run->IP()}});
    removeDemo(run->ID());
  });
  return run->ID();
}

void Engine::removeDemo(const std::string& id) {
  std::unique_lock lock(mu_);
  demos_.erase(id);
}

std::optional<TaskStatus> Engine::GetStatus(const Context& ctx, const std::string& id) const {
  {
    std::shared_lock lock(mu_);
    if (auto it = running_.find(id); it != running_.end()) return it->second->status;
    if (auto it = demos_.find(id); it != demos_.end()) return it->second->status;
  }
  if (auto v = rdb_->Get(ctx, TaskKey(id)); v)
    if (auto s = DecodeTaskStatus(*v); s) return std::move(*s);
  // A task released by this process (or run by another) and not yet taken
  // up again: its stored record tells how it stands.
  if (auto v = rdb_->Get(ctx, RunningKey(id)); v)
    if (auto r = DecodeRunningRecord(*v); r) return std::move(r->status);
  return std::nullopt;
}

std::vector<TaskStatus> Engine::ListRunning() const {
  std::shared_lock lock(mu_);
  std::vector<TaskStatus> out;
  out.reserve(running_.size() + demos_.size());
  for (const auto& [id, r] : running_) out.push_back(r->status);
  for (const auto& [id, d] : demos_) out.push_back(d->status);
  return out;
}

size_t Engine::RunningCount() const {
  std::shared_lock lock(mu_);
  return running_.size() + demos_.size();
}

void Engine::FanOut(const ptl::ButtonEvent& ev) {
  std::shared_lock lock(mu_);
  for (const auto& [id, r] : running_) r->Offer(ev);
  for (const auto& [id, d] : demos_) d->Offer(ev);
}

void Engine::FireWebhook(std::string event, std::string ip, Json data) const {
  if (webhook_) webhook_(std::move(event), std::move(ip), std::move(data));
}

void Engine::publishEvent(const TaskStatus& s) const {
  auto ctx = Context::WithTimeout(Context::Background(), kRecordTimeout);
  Json msg = {{"status", ToJson(s)}, {"type", "scenario_event"}};
  (void)rdb_->Publish(ctx, kScenarioEventsChannel, platform::json::Dump(msg));
}

void Engine::callWebhooks(std::string_view event, const Runner& r, const TaskStatus& s) const {
  if (!webhook_) return;
  std::string ips;
  for (const auto& ip : r.ControllerIPs()) {
    if (!ips.empty()) ips += ' ';
    ips += ip;
  }
  webhook_(std::string(event), std::move(ips), Json{{"event", event}, {"status", ToJson(s)}});
}

void Engine::storeFinal(const TaskStatus& s) const {
  auto ctx = Context::WithTimeout(Context::Background(), kRecordTimeout);
  const std::string text = ToJsonText(s);
  platform::redis::Pipeline pipe(*rdb_);
  pipe.Add({"SET", TaskKey(s.id), text, "EX", std::to_string(kStatusTTL.count())});
  pipe.Add({"XADD", std::string(kHistoryStream), "MAXLEN", "~", std::to_string(kHistoryMaxLen), "*",
            "data", text});
  // After the final record, so that the task is found in one of the two.
  for (auto& cmd : DropRunningCommands(s.id)) pipe.Add(std::move(cmd));
  (void)pipe.Exec(ctx);
}

void Engine::storeRunning(const RunningRecord& r) const {
  auto ctx = Context::WithTimeout(Context::Background(), kRecordTimeout);
  platform::redis::Pipeline pipe(*rdb_);
  for (auto& cmd : SaveRunningCommands(r.task.id, EncodeRunningRecord(r))) pipe.Add(std::move(cmd));
  auto replies = pipe.Exec(ctx);
  std::string failure;
  if (!replies) {
    failure = replies.error().Message();
  } else {
    for (const auto& reply : *replies)
      if (reply.type == platform::redis::Reply::Type::kError) failure = reply.str;
  }
  if (!failure.empty()) log::Warn("task record failed", {{"id", r.task.id}, {"error", failure}});
}

void Engine::remove(const std::string& id, const Runner* r) {
  std::unique_lock lock(mu_);
  if (auto it = running_.find(id); it != running_.end() && it->second.get() == r)
    running_.erase(it);
}

Expected<void> Engine::Run(const Context& ctx) {
  log::Info("scenario engine started");
  platform::redis::ListenOptions listen;
  listen.channels = {std::string(keys::kButtonEventsChannel)};
  listen.subscribe_failed = "scenario engine subscribe failed";
  listen.subscribe_failed_level = log::Level::kWarn;
  listen.receive_wait = kReceiveWait;
  listen.subscribe_retry = kResubscribeWait;
  listen.receive_retry = kResubscribeWait;
  platform::redis::Listen(ctx, *rdb_, listen, [&](const platform::redis::Message& msg) {
    auto ev = decodeButtonEvent(msg.payload);
    if (!ev) return;
    FanOut(*ev);
    FireWebhook("button", ev->controller_ip, ptl::ToJson(*ev));
  });
  // The stop of the service leaves its picks to the next start (or to the
  // instance that takes over) instead of cancelling them.
  Release();
  {
    std::unique_lock lock(mu_);
    stopDemos();
  }
  log::Info("scenario engine stopped");
  if (auto err = ctx.Err()) return std::unexpected(*err);
  return {};
}

}  // namespace slotd::scenario
