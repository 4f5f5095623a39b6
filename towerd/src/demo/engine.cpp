/*
 * Plays a light program on a thread of its own, storing colour maps through apply_. Start
 * registers the run, copies the lighthouse list from the registry and spawns run, which stays in
 * program until its context is cancelled, then stores all-off and removes its own entry. Stop only
 * signals the context, while Shutdown also joins the threads. Each thread's done flag lets the
 * next Start join finished threads without waiting for a live one.
 */
#include "towerd/src/demo/engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "platform/log.hpp"
#include "platform/timefmt.hpp"
#include "towerd/src/config/registry.hpp"

namespace towerd::demo {

namespace log = platform::log;
using Lighthouses = std::vector<std::pair<std::string, std::vector<std::string>>>;

const std::vector<std::string>& Programs() {
  static const std::vector<std::string> p = {"running_light", "all_blink", "wave"};
  return p;
}

Engine::~Engine() { Shutdown(); }

Expected<std::string> Engine::Start(const std::string& name) {
  const auto& ps = Programs();
  if (std::find(ps.begin(), ps.end(), name) == ps.end())
    return platform::Fail(fmt::format("unknown demo program: {}", name));
  auto now = std::chrono::system_clock::now();
  int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::string id = fmt::format("demo-{}-{}", name, nanos);
  Context ctx = Context::WithCancel(Context::Background());
  {
    // Check and insert share one exclusive lock, so of two simultaneous calls only one can
    // register a run.
    std::unique_lock lock(mu_);
    if (!running_.empty())
      return platform::Fail(fmt::format("demo already running: {}", running_.begin()->first));
    RunStatus st{id, name, "running",
                 platform::timefmt::FormatRFC3339(now, platform::timefmt::Zone::kUTC,
                                                  platform::timefmt::Fraction::kNone)};
    running_.emplace(id, Run{st, ctx});
  }
  // The run works on this copy, so lighthouses added to the registry later do not join it.
  Lighthouses lhs;
  for (const auto& e : reg_.List()) {
    std::vector<std::string> colors;
    for (const auto& [c, _] : e.colors) colors.push_back(c);
    lhs.emplace_back(e.id, std::move(colors));
  }
  // Sorting makes the animation step in id order instead of the registry's board order.
  std::sort(lhs.begin(), lhs.end());
  // Held until the new thread is in threads_, so a Shutdown at the same moment cannot swap the
  // list out between spawn and insertion.
  std::lock_guard lock(threads_mu_);
  reapLocked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    threads_.push_back({spawn_([this, id, name, ctx, done, lhs = std::move(lhs)]() mutable {
                          run(id, name, ctx, std::move(lhs));
                          done->store(true);
                        }),
                        done});
  } catch (const std::system_error& e) {
    // A run that never started must not block every later start.
    {
      std::unique_lock run_lock(mu_);
      running_.erase(id);
    }
    ctx.Cancel();
    log::Error("demo start failed", {{"id", id}, {"error", e.what()}});
    return platform::Fail(std::string(kStartFailed) + e.what());
  }
  return id;
}

void Engine::reapLocked() {
  // The join has to come before the erase, since destroying a joinable std::thread terminates the
  // process. With done set the thread has nothing left to do but return, so the wait is short.
  std::erase_if(threads_, [](Thread& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
}

size_t Engine::Threads() const {
  std::lock_guard lock(threads_mu_);
  return threads_.size();
}

Expected<void> Engine::Stop(const std::string& run_id) {
  std::shared_lock lock(mu_);
  auto it = running_.find(run_id);
  if (it == running_.end()) return platform::Fail(fmt::format("demo not found: {}", run_id));
  // The entry stays in running_ until the run has finished, so Start is still refused for a moment
  // after Stop.
  it->second.ctx.Cancel();
  return {};
}

std::vector<RunStatus> Engine::ListRunning() const {
  std::shared_lock lock(mu_);
  std::vector<RunStatus> out;
  for (const auto& [_, r] : running_) out.push_back(r.status);
  return out;
}

void Engine::Shutdown() {
  {
    std::shared_lock lock(mu_);
    for (auto& [_, r] : running_) r.ctx.Cancel();
  }
  // Neither mutex may be held while joining: a run needs mu_ to erase its entry, and waiting for
  // it with that lock held would deadlock. After the swap a second call, such as the destructor's,
  // finds nothing to join.
  std::vector<Thread> threads;
  {
    std::lock_guard lock(threads_mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads)
    if (t.thread.joinable()) t.thread.join();
}

void Engine::run(const std::string& id, const std::string& name, const Context& ctx,
                 Lighthouses lhs) {
  log::Info("demo started", {{"program", name}, {"id", id}, {"lighthouses", int64_t(lhs.size())}});
  // An empty list must not reach program: running_light checks ctx and sleeps only inside its
  // inner loop, so it would spin forever and ignore Stop.
  if (lhs.empty()) {
    log::Warn("demo: no lighthouses configured");
  } else {
    program(name, ctx, lhs);
  }
  // ctx is already cancelled when a program returns, so the all-off needs a fresh context. The ten
  // seconds cover all lighthouses together, not each one.
  Context off = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  for (const auto& [lid, colors] : lhs) {
    std::map<std::string, bool> m;
    for (const auto& c : colors) m[c] = false;
    (void)apply_(off, lid, m);
  }
  {
    // Erased only after the all-off, so no new run can start and then have its states overwritten
    // by this one's.
    std::unique_lock lock(mu_);
    running_.erase(id);
  }
  log::Info("demo stopped", {{"program", name}, {"id", id}});
}

void Engine::program(const std::string& name, const Context& ctx, const Lighthouses& lhs) {
  // The result is dropped on purpose of continuity: a failed step for one lighthouse does not end
  // the animation.
  auto all = [&](const std::pair<std::string, std::vector<std::string>>& lh, bool on) {
    std::map<std::string, bool> m;
    for (const auto& c : lh.second) m[c] = on;
    (void)apply_(ctx, lh.first, m);
  };
  auto sleep = [&](std::chrono::milliseconds d) { return platform::SleepFor(ctx, d); };
  // With the default timing each lighthouse takes 1500 + 300 = 1800 ms, so five of them make a
  // round of 9 seconds.
  if (name == "running_light") {
    while (true) {
      for (const auto& lh : lhs) {
        if (ctx.Done()) return;
        all(lh, true);
        if (!sleep(timing_.on)) return;
        all(lh, false);
        if (!sleep(timing_.off)) return;
      }
    }
  }
  if (name == "all_blink") {
    for (bool on = true;; on = !on) {
      if (ctx.Done()) return;
      for (const auto& lh : lhs) all(lh, on);
      if (!sleep(timing_.blink)) return;
    }
  }
  // wave
  while (true) {
    for (const auto& lh : lhs) {
      if (ctx.Done()) return;
      all(lh, true);
      if (!sleep(timing_.wave)) return;
    }
    if (!sleep(timing_.wave_pause)) return;
    for (auto it = lhs.rbegin(); it != lhs.rend(); ++it) {
      if (ctx.Done()) return;
      all(*it, false);
      if (!sleep(timing_.wave)) return;
    }
    if (!sleep(timing_.wave_pause)) return;
  }
}

}  // namespace towerd::demo
