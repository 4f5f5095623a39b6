#pragma once
// Deliveries: the bounded home of webhook posts. Every target URL has a
// queue and senders of its own: at most `queue` posts wait per target and
// at most `senders` are sent to it at once, each on a thread that belongs to
// that target, started when its posts arrive and ended after idling a
// while. So a target that never answers holds only its own senders, each
// for the time limit of a post, and its queue grows while every other
// target is served at its own pace; threads stay bounded by the number of
// configured targets times `senders`.
//
// A post that finds its target's queue full is dropped: counted in
// "ptl_webhook_dropped_total" and logged as "webhook failed", as a post to a
// target that is down.
//
// Owns the queues, the sender threads and their context; mu_ guards the
// targets and the thread list. Stop (or the destructor) cancels the posts in
// progress, drops the queued ones and joins every sender.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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
  struct Limits {
    // Posts waiting per target: an outage of a few thousand units, each
    // sending a change or two, fits.
    size_t queue = 4096;
    // Posts sent to one target at once.
    size_t senders = 4;
    // How long a post may take, answer included.
    std::chrono::milliseconds timeout{5000};
    // A sender with nothing to send ends after this long.
    std::chrono::milliseconds idle{10000};
  };

  Deliveries() : Deliveries(Limits{}) {}
  explicit Deliveries(Limits limits);
  ~Deliveries();
  Deliveries(const Deliveries&) = delete;
  Deliveries& operator=(const Deliveries&) = delete;

  // Add queues a post; false (counted and logged) when its target's queue is
  // full or the deliveries are stopped.
  bool Add(Post p);
  void Stop();

  // InFlight: posts of the target queued or being sent (for tests).
  size_t InFlight(const std::string& url) const;
  // Senders: sender threads alive, over every target (for tests).
  size_t Senders() const;
  const Limits& Limit() const { return limits_; }

 private:
  struct Target {
    std::deque<Post> queued;
    size_t sending = 0;
    size_t senders = 0;  // threads of this target alive
    size_t idle = 0;     // of which waiting for a post
  };
  struct Sender {
    std::thread thread;
    bool done = false;
  };
  void run(const std::string& url, Sender* self);
  void send(const Post& p);
  void dropped(const Post& p, std::string_view why);
  // reapLocked joins the senders that have ended.
  void reapLocked();

  const Limits limits_;
  platform::Context ctx_ = platform::Context::WithCancel(platform::Context::Background());
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Target> targets_;
  std::list<Sender> senders_;
  bool stopped_ = false;
};

}  // namespace slotd::webhook
