#pragma once
// Engine runs at most one light animation ("demo") over all configured
// lighthouses. A demo never talks to a board: it stores desired states
// through the apply function and the reconciler does the switching.
// Owns the running table (guarded by mu_) and the runs' threads; a finished
// run's thread is joined when the next run starts, so repeated runs keep no
// stacks. Shutdown ends every run and waits until its final all-off has been
// stored.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/context.hpp"
#include "platform/error.hpp"

namespace towerd::config {
class Registry;
}

namespace towerd::demo {

using platform::Context;
using platform::Expected;

// The prefix of the error Start returns when the run's thread cannot be
// created; every other Start error is a refusal of the request.
inline constexpr std::string_view kStartFailed = "demo start: ";

// The programs, in the order GET /demo/programs lists them.
const std::vector<std::string>& Programs();

struct RunStatus {
  std::string id;
  std::string program;
  std::string state;  // "running"
  std::string started_at;
};

// ApplyFunc stores a desired colour map for one lighthouse.
using ApplyFunc = std::function<Expected<void>(const Context&, const std::string& id,
                                               const std::map<std::string, bool>& colors)>;

class Engine {
 public:
  Engine(const config::Registry& reg, ApplyFunc apply) : reg_(reg), apply_(std::move(apply)) {}
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Start: the run id, or "unknown demo program: %s" / "demo already
  // running: %s", or kStartFailed and the reason when the run's thread
  // cannot be created (the run is then not registered).
  Expected<std::string> Start(const std::string& program);
  // Stop: cancels the run ("demo not found: %s" for an unknown id); the run
  // switches everything off and removes itself shortly after.
  Expected<void> Stop(const std::string& run_id);
  std::vector<RunStatus> ListRunning() const;
  // Shutdown cancels every run and waits for them to finish.
  void Shutdown();

  // Step timings, shortened by tests.
  struct Timing {
    std::chrono::milliseconds on{1500}, off{300}, blink{1500}, wave{800}, wave_pause{500};
  };
  void SetTiming(Timing t) { timing_ = t; }

  // Spawn starts a run's thread; it may throw std::system_error like
  // std::thread does. Replaced by tests to make a start fail.
  using Spawn = std::function<std::thread(std::function<void()>)>;
  void SetSpawn(Spawn s) { spawn_ = std::move(s); }

  // Threads counts the run threads not yet joined (running or finished
  // since the last start).
  size_t Threads() const;

 private:
  struct Run {
    RunStatus status;
    Context ctx;
  };
  void run(const std::string& id, const std::string& program, const Context& ctx,
           std::vector<std::pair<std::string, std::vector<std::string>>> lighthouses);
  void program(const std::string& name, const Context& ctx,
               const std::vector<std::pair<std::string, std::vector<std::string>>>& lhs);

  const config::Registry& reg_;
  ApplyFunc apply_;
  Timing timing_;
  struct Thread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reapLocked();

  Spawn spawn_ = [](std::function<void()> fn) { return std::thread(std::move(fn)); };
  mutable std::shared_mutex mu_;  // guards running_
  std::map<std::string, Run> running_;
  mutable std::mutex threads_mu_;  // guards threads_; lock order: threads_mu_, then mu_
  std::vector<Thread> threads_;
};

}  // namespace towerd::demo
