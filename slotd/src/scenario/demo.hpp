#pragma once
// Demo and diagnostic programs. A demo animates the units of one controller
// (or loads its apply path and measures it) on a thread of its own, listed
// in the engine's table of running tasks as mode "fire". DemoRun is one
// demo: its status record, its cancellation, its queue of button events and
// the engine's apply hooks as a program uses them.
//
// Stopping a demo ends it at its next step: cancellation is tested between
// steps and cuts the pauses short, but an apply in progress runs to its end
// under the engine's own context, so a unit is never left written on the
// bus and unrecorded in Redis, and a snapshot never stops half applied.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "slotd/src/ptl/records.hpp"
#include "slotd/src/scenario/task.hpp"

namespace platform::redis {
class Client;
}

namespace slotd::scenario {

struct ApplyUnitDesc;
struct Hooks;

// The programs, in the order they are listed.
inline constexpr std::array<std::string_view, 17> kDemoPrograms = {"running_light",
                                                                   "rainbow",
                                                                   "wave",
                                                                   "blink",
                                                                   "show_ids",
                                                                   "random",
                                                                   "countdown",
                                                                   "alternating",
                                                                   "firmware",
                                                                   "wave_apply",
                                                                   "rainbow_apply",
                                                                   "pulse_apply",
                                                                   "cascade_apply",
                                                                   "converge_apply",
                                                                   "stress_apply",
                                                                   "out_of_order_test",
                                                                   "multi_controller_burst"};

// The colours several programs cycle through.
inline constexpr std::array<std::string_view, 7> kPalette = {"Red",  "Green", "Blue", "Yellow",
                                                             "Pink", "Cyan",  "White"};

// A configured controller and its unit list (its ID list, or every ID of its
// range), in configuration order.
struct DemoController {
  std::string ip;
  std::vector<int64_t> units;
};
using DemoControllers = std::function<std::vector<DemoController>()>;

// Events a demo's queue holds; later ones are dropped for that demo.
inline constexpr size_t kDemoButtonQueue = 64;

class DemoRun {
 public:
  // `stop_ctx` ends the demo (cancelled by Stop or with `apply_ctx`);
  // `apply_ctx` bounds its applies and ends only when the engine stops.
  // `status_mu` guards `status`.
  DemoRun(std::string program, std::string ip, TaskStatus status, const Hooks& hooks,
          DemoControllers controllers, platform::redis::Client& rdb, std::shared_mutex& status_mu,
          platform::Context apply_ctx);

  const std::string& Program() const { return program_; }
  const std::string& IP() const { return ip_; }
  const std::string& ID() const { return id_; }
  // The status record; read and written under status_mu.
  TaskStatus status;

  // Run is the whole demo: finds the unit list, runs the program and, on
  // every way out, turns the controller's units off.
  void Run();

  // Stop ends the demo at its next step.
  void Stop() { ctx_.Cancel(); }
  bool Stopped() const { return ctx_.Done(); }
  const platform::Context& Ctx() const { return ctx_; }
  // Wait pauses for d unless stopped first; false when stopped.
  bool Wait(platform::Duration d) const { return platform::SleepFor(ctx_, d); }

  // Offer queues a button event of the demo's controller unless the queue
  // is full; never waits.
  void Offer(const ptl::ButtonEvent& ev);
  // NextButton waits for a queued event until `deadline`; none on the
  // deadline or when stopped.
  std::optional<ptl::ButtonEvent> NextButton(platform::Clock::time_point deadline);

  // The unit list of the demo's controller, known once Run has begun.
  const std::vector<int64_t>& Units() const { return units_; }
  std::vector<DemoController> Controllers() const;

  // The engine's hooks, under the apply context.
  platform::Expected<void> Apply(int64_t unit, const ptl::DesiredState& s) const;
  bool CanApplyController() const;
  platform::Expected<int64_t> ApplyController(const std::string& ip,
                                              const std::vector<ApplyUnitDesc>& units) const;
  // ReadVersion: the unit's firmware version as a number, 0 on error.
  int64_t ReadVersion(int64_t unit) const;
  // AppliedSequence: the controller's stored snapshot sequence, -1 when
  // missing or unreadable.
  int64_t AppliedSequence(const std::string& ip) const;

  // Record appends one figure of a diagnostic program to the status.
  void Record(std::string_view name, int64_t value);

 private:
  void turnOff();

  const std::string program_;
  const std::string ip_;
  const std::string id_;
  const Hooks& hooks_;
  const DemoControllers controllers_;
  platform::redis::Client& rdb_;
  std::shared_mutex& status_mu_;
  const platform::Context apply_ctx_;
  const platform::Context ctx_;
  std::vector<int64_t> units_;

  std::mutex mu_;
  std::condition_variable_any queued_;
  std::deque<ptl::ButtonEvent> queue_;
};

// DemoID: "demo-<program>-<nanoseconds since the Unix epoch>".
std::string DemoID(std::string_view program);
// RunDemoProgram runs one program to its end; an unknown name returns at
// once.
void RunDemoProgram(DemoRun& run);
// Percentile: the element at index count * pct / 100 of the ascending
// durations (0 when there are none).
double Percentile(const std::vector<double>& sorted, int pct);

}  // namespace slotd::scenario
