#include "slotd/src/webhook/deliveries.hpp"

#include "platform/http_client.hpp"
#include "platform/log.hpp"

namespace slotd::webhook {

namespace log = platform::log;

Deliveries::Deliveries(std::chrono::milliseconds timeout, size_t workers)
    : timeout_(timeout), worker_count_(workers) {}

Deliveries::~Deliveries() { Stop(); }

void Deliveries::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    targets_.clear();
  }
  ctx_.Cancel();
  cv_.notify_all();
  // No worker is added once stopped_ is set.
  for (auto& w : workers_) w.join();
}

bool Deliveries::Add(Post p) {
  std::unique_lock lock(mu_);
  const bool stopped = stopped_;
  if (!stopped) {
    Target& t = targets_[p.url];
    if (t.queued.size() + t.running < kMaxInFlight) {
      t.queued.push_back(std::move(p));
      // The workers start with the first post: a service without webhooks
      // runs none.
      while (workers_.size() < worker_count_) workers_.emplace_back([this] { work(); });
      lock.unlock();
      cv_.notify_one();
      return true;
    }
  }
  lock.unlock();
  log::Warn("webhook failed",
            {{"url", p.url},
             {"event", p.event},
             {"error", stopped ? "service stopping" : "too many deliveries in flight"}});
  return false;
}

size_t Deliveries::InFlight(const std::string& url) const {
  std::lock_guard lock(mu_);
  auto it = targets_.find(url);
  return it == targets_.end() ? 0 : it->second.queued.size() + it->second.running;
}

bool Deliveries::next(Post& out) {
  for (auto& [url, t] : targets_) {
    if (t.queued.empty() || t.running >= kMaxRunning) continue;
    out = std::move(t.queued.front());
    t.queued.pop_front();
    ++t.running;
    return true;
  }
  return false;
}

void Deliveries::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    Post p;
    cv_.wait(lock, [&] { return stopped_ || next(p); });
    if (stopped_) return;
    lock.unlock();
    send(p);
    lock.lock();
    auto it = targets_.find(p.url);
    if (it != targets_.end()) {
      --it->second.running;
      if (it->second.running == 0 && it->second.queued.empty()) targets_.erase(it);
      // A slot of this target is free again: a post of it may be waiting.
      cv_.notify_one();
    }
  }
}

void Deliveries::send(const Post& p) {
  platform::http::ClientRequest req;
  req.method = "POST";
  req.url = p.url;
  req.headers.Set("Content-Type", "application/json");
  req.body = p.body;
  req.timeout = timeout_;
  req.max_body = 64 * 1024;
  auto res = platform::http::Do(ctx_, req);
  if (!res) {
    log::Warn("webhook failed", {{"url", p.url}, {"event", p.event}, {"error", res.error()}});
    return;
  }
  if (p.log_sent)
    log::Debug("webhook sent", {{"url", p.url}, {"event", p.event}, {"status_code", res->status}});
}

}  // namespace slotd::webhook
