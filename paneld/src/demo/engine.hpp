#pragma once
// Engine runs at most one display animation ("demo") over all configured
// displays. A demo never talks to a display: every step stores a desired
// state and announces it as a client request does, and the reconciler writes
// it. When a run ends, every display is switched off the same way.
//
// Owns the run table (guarded by mu_) and the runs' threads (tasks_); the
// destructor ends every run and waits for its final clearing.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "paneld/src/display/state.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/task_set.hpp"

namespace platform::redis {
class Client;
}

namespace paneld::display {
class Manager;
}

namespace paneld::demo {

using platform::Context;
using platform::Expected;

// The programs, in the order GET /demo/programs lists them.
const std::vector<std::string>& Programs();

class Engine {
 public:
  Engine(display::Manager& mgr, platform::redis::Client& rdb) : mgr_(mgr), rdb_(rdb) {}
  ~Engine() { tasks_.Stop(); }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // StartDemo returns the run identifier. Errors: "unknown demo program: %s"
  // (nothing changes), "demo %s already running" (the running run's id),
  // "no displays configured".
  Expected<std::string> StartDemo(const std::string& program);
  // StopDemo cancels the run ("demo %s not found"); the run switches every
  // display off and removes itself shortly after.
  Expected<void> StopDemo(const std::string& run_id);
  // Running is the identifier of the run in progress, empty when idle.
  std::string Running() const;
  // Stop ends every run (each stores its displays' off state) and waits for
  // them; later starts are ignored. True when a run was in progress.
  bool Stop();

  // Pace scales every sleep of the programs (1 = as specified).
  void SetPace(double pace) { pace_ = pace; }

 private:
  struct Run;
  void runDemo(const Context& ctx, const std::string& id, const std::string& program);
  void program(Run& r, const std::string& name);
  // applyState stores a state for ip unless the display has been removed
  // meanwhile: a removed display keeps no keys.
  void applyState(const Context& ctx, const std::string& ip, display::DesiredState s);
  void clearAllDisplays();

  display::Manager& mgr_;
  platform::redis::Client& rdb_;
  double pace_ = 1;
  mutable std::shared_mutex mu_;  // guards running_
  std::map<std::string, Context> running_;
  platform::TaskSet tasks_;
};

}  // namespace paneld::demo
