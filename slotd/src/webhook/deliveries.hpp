#pragma once
// Deliveries: the bounded home of webhook posts. A fixed set of worker
// threads takes posts from one queue per target URL; each target has at most
// kMaxInFlight posts queued or running and at most kMaxRunning running at
// once, so a target that never answers ties up kMaxRunning workers for the
// time limit of each post and no thread per event, while other targets keep
// their own share of the workers. A post beyond a target's cap is dropped
// with the "webhook failed" log line, as a post to a target that is down.
//
// Owns the queues, the workers and their context; mu_ guards the queues
// and the worker list.
// Stop (or the destructor) cancels the posts in progress, drops the queued
// ones and joins the workers.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/context.hpp"

namespace slotd::webhook {

struct Post {
  std::string url;
  std::string event;
  std::string body;
  // Log "webhook sent" (debug, with the status code) after any answer.
  bool log_sent = false;
};

class Deliveries {
 public:
  static constexpr size_t kMaxInFlight = 64;  // per target, queued or running
  static constexpr size_t kMaxRunning = 4;    // per target
  static constexpr size_t kWorkers = 16;
  static constexpr std::chrono::milliseconds kTimeout{5000};

  explicit Deliveries(std::chrono::milliseconds timeout = kTimeout, size_t workers = kWorkers);
  ~Deliveries();
  Deliveries(const Deliveries&) = delete;
  Deliveries& operator=(const Deliveries&) = delete;

  // Add queues a post; false (and logged) when its target is at its cap or
  // the deliveries are stopped.
  bool Add(Post p);
  void Stop();

  // InFlight: posts of the target queued or running (for tests).
  size_t InFlight(const std::string& url) const;

 private:
  struct Target {
    std::deque<Post> queued;
    size_t running = 0;
  };
  void work();
  // next takes a post whose target may run one more; mu_ held.
  bool next(Post& out);
  void send(const Post& p);

  const std::chrono::milliseconds timeout_;
  const size_t worker_count_;
  platform::Context ctx_ = platform::Context::WithCancel(platform::Context::Background());
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Target> targets_;
  bool stopped_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace slotd::webhook
