/*
 * Animates the displays by storing a series of desired states. StartDemo enters the run in
 * running_ and hands runDemo to the task set; runDemo takes the list of displays, lets program()
 * work until the context is cancelled, switches the displays off and only then removes the entry.
 * Every state passes through applyState, which may drop it. StopDemo only cancels, while Stop also
 * waits. The lock guards the run table alone and is not held while states are stored or threads
 * are awaited.
 */
#include "paneld/src/demo/engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <thread>

#include "foundation/desired_state.hpp"
#include "foundation/instance.hpp"
#include "paneld/src/display/manager.hpp"
#include "paneld/src/worker/reconciler.hpp"
#include "platform/log.hpp"

namespace paneld::demo {

namespace log = platform::log;
using display::DesiredState;
using Ms = std::chrono::milliseconds;

const std::vector<std::string>& Programs() {
  static const std::vector<std::string> p = {
      "color_cycle", "rainbow",      "brightness_wave", "typewriter", "countdown",
      "blink",       "running_text", "show_info",       "random",     "wave"};
  return p;
}

namespace {

// The colour sequence several programs step through.
const std::vector<std::string> kColors = {"RED",    "GREEN",      "YELLOW", "BLUE",
                                          "PURPLE", "LIGHT_BLUE", "WHITE"};

DesiredState lit(std::string color, int64_t brightness = 10) {
  DesiredState s;
  s.on = true;
  s.color = std::move(color);
  s.brightness = brightness;
  return s;
}

}  // namespace

// Run is what a program works on: its context, the displays taken at the
// start, and the helpers every program uses.
struct Engine::Run {
  Engine& e;
  const Context& ctx;
  std::vector<std::string> ips;

  bool cancelled() const { return ctx.Done(); }
  // Sleeps are not interrupted: a stop takes effect at the next test.
  void sleep(Ms d) const {
    // The product is in fractional milliseconds and is cut to whole ones: 800 ms at a pace of 0.5
    // sleeps 400 ms, and a pace of 0 does not wait at all.
    std::this_thread::sleep_for(std::chrono::duration_cast<Ms>(d * e.pace_));
  }
  void set(const std::string& ip, const DesiredState& s) const { e.applyState(ctx, ip, s); }
  void all(const DesiredState& s) const {
    for (const auto& ip : ips) set(ip, s);
  }
  void allOff() const { all(DesiredState{}); }
};

Expected<std::string> Engine::StartDemo(const std::string& program) {
  const auto& ps = Programs();
  if (std::find(ps.begin(), ps.end(), program) == ps.end())
    return platform::Fail(fmt::format("unknown demo program: {}", program));
  const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  std::string id = fmt::format("demo-{}-{}", program, nanos);
  // Not derived from the request: the run outlives it.
  Context ctx = Context::WithCancel(tasks_.Ctx());
  {
    std::unique_lock lock(mu_);
    // Test and insert happen under one exclusive lock, so two requests cannot both start a run.
    // The entry must exist before the thread starts: a run that finished first would erase nothing
    // and leave a stale entry that blocks later starts.
    if (!running_.empty())
      return platform::Fail(fmt::format("demo {} already running", running_.begin()->first));
    if (mgr_.Size() == 0) return platform::Fail("no displays configured");
    running_.emplace(id, ctx);
  }
  tasks_.Go([this, ctx, id, program](const Context&) { runDemo(ctx, id, program); });
  return id;
}

Expected<void> Engine::StopDemo(const std::string& run_id) {
  std::shared_lock lock(mu_);
  auto it = running_.find(run_id);
  if (it == running_.end()) return platform::Fail(fmt::format("demo {} not found", run_id));
  it->second.Cancel();
  return {};
}

std::string Engine::Running() const {
  std::shared_lock lock(mu_);
  return running_.empty() ? std::string() : running_.begin()->first;
}

bool Engine::Stop() {
  const bool was_running = !Running().empty();
  // mu_ must not be held here: the ending run takes it to erase its entry, so the wait would never
  // end. The answer is read beforehand because the entry is gone afterwards.
  tasks_.Stop();
  return was_running;
}

void Engine::applyState(const Context& ctx, const std::string& ip, DesiredState s) {
  // A run belongs to the instance that started it: once another instance
  // may be active, a step (or the final switching off) would change what
  // that one shows, so nothing more is stored.
  if (!foundation::Fence()) return;
  // Held registered while storing: a display removed meanwhile keeps no keys.
  auto d = mgr_.Devices().Get(ip);
  if (!d) return;
  auto hold = d->Hold();
  if (!hold) return;
  (void)foundation::desired::SetDesired(ctx, rdb_, worker::KeysOf(ip), [&](int64_t gen) {
    // s is this call's own copy, so one state sent to several displays by all() carries each
    // display's own generation.
    s.generation = gen;
    return display::Encode(s);
  });
}

void Engine::clearAllDisplays() {
  // The run's own context is normally cancelled by now, so the clearing needs a fresh one, limited
  // to ten seconds for all displays together. The list is read again, which also covers displays
  // added during the run.
  const Context ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  for (const auto& d : mgr_.List()) applyState(ctx, d.ip, DesiredState{});
}

void Engine::runDemo(const Context& ctx, const std::string& id, const std::string& name) {
  Run r{*this, ctx, {}};
  for (const auto& d : mgr_.List()) r.ips.push_back(d.ip);
  // Displays may have been removed since StartDemo counted them. The programs rely on at least
  // one: running_text computes k % n and random picks an index from 0 to n - 1.
  if (!r.ips.empty()) {
    log::Info("demo started", {{"program", name}, {"id", id}, {"displays", int64_t(r.ips.size())}});
    program(r, name);
  }
  clearAllDisplays();
  {
    // Erased only after the clearing: until then StartDemo refuses a new run, whose first states
    // the clearing would otherwise wipe.
    std::unique_lock lock(mu_);
    running_.erase(id);
  }
  log::Info("demo stopped", {{"program", name}, {"id", id}});
}

void Engine::program(Run& r, const std::string& name) {
  const auto& ips = r.ips;
  const size_t n = ips.size();
  if (name == "color_cycle") {
    for (size_t k = 0; !r.cancelled(); ++k) {
      DesiredState s = lit(kColors[k % 7]);
      s.text_top = s.color;
      s.text_middle = "DEMO";
      r.all(s);
      r.sleep(Ms(800));
    }
  } else if (name == "rainbow") {
    for (size_t k = 0; !r.cancelled(); ++k) {
      for (size_t i = 0; i < n; ++i) {
        // Neighbours are one colour apart: at k = 2 the first display is YELLOW and the second
        // BLUE, and after 7 steps the pattern repeats.
        DesiredState s = lit(kColors[(k + i) % 7]);
        s.text_top = s.color;
        r.set(ips[i], s);
      }
      r.sleep(Ms(500));
    }
  } else if (name == "brightness_wave") {
    for (size_t k = 0; !r.cancelled(); ++k) {
      for (size_t i = 0; i < n; ++i) {
        // A triangle over 20 steps, each display 3 steps ahead of the one before: 0 to 10 rise, 11
        // to 19 fold back (15 becomes 5), and 0 is raised to 1, so the brightness stays in 1..10.
        int64_t a = int64_t((k + 3 * i) % 20);
        if (a > 10) a = 20 - a;
        if (a < 1) a = 1;
        DesiredState s = lit("WHITE", a);
        s.text_top = "WAVE";
        s.text_middle = fmt::format("BR={}", a);
        r.set(ips[i], s);
      }
      r.sleep(Ms(200));
    }
  } else if (name == "typewriter") {
    const std::string words[3] = {"HELLO", "WORLD", "DEMO"};
    std::string DesiredState::*lines[3] = {&DesiredState::text_top, &DesiredState::text_middle,
                                           &DesiredState::text_bottom};
    while (true) {
      r.allOff();
      for (int w = 0; w < 3; ++w)
        for (size_t j = 1; j <= words[w].size(); ++j) {
          if (r.cancelled()) return;
          DesiredState s = lit("GREEN");
          // Finished words stay while the current one grows: at w = 1, j = 3 the lines read HELLO,
          // WOR and nothing.
          for (int p = 0; p < w; ++p) s.*lines[p] = words[p];
          s.*lines[w] = words[w].substr(0, j);
          r.all(s);
          r.sleep(Ms(200));
        }
      r.sleep(Ms(2000));
    }
  } else if (name == "countdown") {
    while (true) {
      for (int c = 10; c >= 0; --c) {
        if (r.cancelled()) return;
        DesiredState s = lit("YELLOW");
        s.text_middle = std::to_string(c);
        r.all(s);
        r.sleep(Ms(1000));
      }
      for (int f = 0; f < 6; ++f) {
        if (r.cancelled()) return;
        // Even steps show DONE and odd ones go dark, so the text flashes three times and the phase
        // ends dark.
        if (f % 2 == 0) {
          DesiredState s = lit("GREEN");
          s.text_top = "DONE";
          s.text_middle = "0";
          s.text_bottom = "DONE";
          r.all(s);
        } else {
          r.allOff();
        }
        r.sleep(Ms(300));
      }
      r.sleep(Ms(1000));
    }
  } else if (name == "blink") {
    for (size_t k = 0;; ++k) {
      if (r.cancelled()) return;
      DesiredState s = lit(kColors[k % 7]);
      s.text_top = s.text_bottom = s.color;
      s.text_middle = "BLINK";
      r.all(s);
      r.sleep(Ms(400));
      if (r.cancelled()) return;
      r.allOff();
      r.sleep(Ms(400));
    }
  } else if (name == "running_text") {
    for (size_t k = 0; !r.cancelled(); ++k) {
      r.allOff();
      DesiredState s = lit("BLUE");
      s.text_middle = "HELLO";
      r.set(ips[k % n], s);
      r.sleep(Ms(600));
    }
  } else if (name == "show_info") {
    for (size_t i = 0; i < n; ++i) {
      if (r.cancelled()) return;
      DesiredState s = lit("LIGHT_BLUE");
      s.text_top = fmt::format("#{}", i + 1);
      s.text_middle = ips[i];
      r.set(ips[i], s);
    }
    // The picture is static, so the thread just waits for the stop; returning here would make
    // runDemo clear the displays at once.
    r.ctx.Wait();
  } else if (name == "random") {
    static const std::vector<std::string> words = {"RAND", "TEST", "DEMO", "PLAY",
                                                   "FUN",  "GO",   "HI",   "WOW"};
    std::mt19937_64 rng{std::random_device{}()};
    auto pick = [&](size_t size) {
      return std::uniform_int_distribution<size_t>(0, size - 1)(rng);
    };
    while (!r.cancelled()) {
      const std::string& ip = ips[pick(n)];
      DesiredState s = lit(kColors[pick(7)], int64_t(pick(10)) + 1);
      s.text_middle = words[pick(words.size())];
      r.set(ip, s);
      r.sleep(Ms(100 + int64_t(pick(400))));
      r.set(ip, DesiredState{});
    }
  } else if (name == "wave") {
    while (true) {
      for (const auto& ip : ips) {
        if (r.cancelled()) return;
        DesiredState s = lit("BLUE");
        s.text_middle = "WAVE";
        r.set(ip, s);
        r.sleep(Ms(300));
      }
      // Switched off in reverse order, the last lit first: three displays light 1, 2, 3 and go
      // dark 3, 2, 1, which takes 1.8 s at pace 1.
      for (auto it = ips.rbegin(); it != ips.rend(); ++it) {
        if (r.cancelled()) return;
        r.set(*it, DesiredState{});
        r.sleep(Ms(300));
      }
    }
  }
}

}  // namespace paneld::demo
