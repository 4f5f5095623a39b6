#pragma once
// Worker: one device's serial queue of jobs, run one at a time on the
// worker's own thread. Whatever is slow about the device (a connection
// attempt that times out, a reply that never comes) costs this queue and
// nothing else; no thread is shared with another device.
//
// Every job carries a deadline and the context of whoever asked. The job
// runs under a context that ends at the deadline, when the asker's context
// ends, or when the worker stops. A job whose deadline passed before its turn
// came is not run: its `skipped` callback is told why, so a waiter never
// waits for a job that will not run.
//
// The thread starts with the first job and ends when the worker is stopped.
// Stop never waits for the running job (a dead device may hold it for a whole
// time-out): it drops the queue, tells the dropped jobs' waiters, ends the
// running job's context and returns; Join waits for the thread.
//
// A thread that cannot be created is an error value from Post, never
// std::terminate. Thread-safe; mu_ guards the queue and the flags.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/context.hpp"
#include "platform/error.hpp"

namespace foundation::device {

// The error a job's waiter gets when the worker stopped (device removed).
inline constexpr const char* kDeviceRemoved = "device removed";
// The error a job's waiter gets when its deadline passed before it started.
inline constexpr const char* kDeadlineBeforeStart =
    "device busy: deadline passed before the job started";

class Worker {
 public:
  using Run = std::function<void(const platform::Context& ctx)>;
  using Skipped = std::function<void(const platform::Error& why)>;

  explicit Worker(std::string name);
  ~Worker();  // Stop, then Join
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Post queues run. Errors ("device removed", "start worker <name>: ...")
  // mean nothing was queued and skipped will not be called. Otherwise
  // exactly one of run and skipped is called later, on the worker's thread
  // or (for jobs dropped by Stop) on the thread that stops it.
  platform::Expected<void> Post(const platform::Context& caller,
                                platform::Clock::time_point deadline, Run run,
                                Skipped skipped = {});

  // Stop: see the file comment. Idempotent, never blocks on a job.
  void Stop();
  // Join waits for the thread to end; call after Stop. Not from the
  // worker's own thread.
  void Join();

  bool Stopped() const;
  // Busy: a job runs or waits.
  bool Busy() const;
  // Pending counts the jobs waiting (not the running one).
  size_t Pending() const;
  // Finished: stopped and the thread has ended (or never started).
  bool Finished() const;
  const std::string& Name() const { return name_; }

 private:
  struct Job {
    platform::Context caller;
    platform::Clock::time_point deadline;
    Run run;
    Skipped skipped;
  };
  void loop();
  void runOne(Job& job);

  const std::string name_;
  const platform::Context stop_;  // cancelled by Stop

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  bool stopped_ = false;
  bool running_ = false;  // a job is running
  bool thread_started_ = false;
  bool thread_done_ = false;
  std::thread thread_;
};

}  // namespace foundation::device
