/*
 * Sends webhook posts from per-target threads that share one mutex and one condition variable. Add
 * queues a post, then wakes an idle sender or starts one if the target's share allows. Each sender
 * runs the loop in run, which gives up mu_ while send makes the HTTP call, so a slow answer does
 * not block Add.
 */
#include "slotd/src/webhook/deliveries.hpp"

#include <system_error>

#include "platform/http_client.hpp"
#include "platform/log.hpp"
#include "slotd/src/metrics/metrics.hpp"

namespace slotd::webhook {

namespace log = platform::log;

Deliveries::Deliveries(Limits limits) : limits_(limits) {}

Deliveries::~Deliveries() { Stop(); }

void Deliveries::Stop() {
  std::list<Sender> senders;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (auto& [url, t] : targets_) t.queued.clear();
    // Moving the nodes keeps them where the senders mark themselves done.
    senders.splice(senders.end(), senders_);
  }
  ctx_.Cancel();
  cv_.notify_all();
  // Joined without mu_, since every sender needs it to leave run.
  for (auto& s : senders) s.thread.join();
}

bool Deliveries::Add(Post p) {
  std::unique_lock lock(mu_);
  if (stopped_) {
    lock.unlock();
    dropped(p, "service stopping");
    return false;
  }
  reapLocked();
  // Copied because p is moved into the queue before the new thread needs the URL.
  const std::string url = p.url;
  Target& t = targets_[url];
  if (t.queued.size() >= limits_.queue) {
    lock.unlock();
    dropped(p, "webhook queue full");
    return false;
  }
  t.queued.push_back(std::move(p));
  // All waiters are notified because cv_ serves every target, and waking just one might reach a
  // sender of another target.
  if (t.idle > 0 || t.senders >= limits_.senders) {
    lock.unlock();
    cv_.notify_all();
    return true;
  }
  // A sender more for this target, up to its share.
  auto& s = senders_.emplace_back();
  try {
    s.thread = std::thread([this, url, self = &s] { run(url, self); });
    ++t.senders;
    return true;
  } catch (const std::system_error& e) {
    senders_.pop_back();
    // Senders still counted here look at the queue again under mu_ before they end, so the post is
    // not stranded.
    if (t.senders > 0) return true;  // the target's own senders take it later
    Post lost = std::move(t.queued.back());
    t.queued.pop_back();
    lock.unlock();
    dropped(lost, e.what());
    return false;
  }
}

void Deliveries::dropped(const Post& p, std::string_view why) {
  metrics::Get().ptl_webhook_dropped_total.With({p.event}).Inc();
  log::Warn("webhook failed", {{"url", p.url}, {"event", p.event}, {"error", std::string(why)}});
}

void Deliveries::reapLocked() {
  for (auto it = senders_.begin(); it != senders_.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    // A sender marks itself done as its last step under mu_: joining it
    // waits only for its return.
    it->thread.join();
    it = senders_.erase(it);
  }
}

void Deliveries::run(const std::string& url, Sender* self) {
  std::unique_lock lock(mu_);
  // The entry exists and the reference stays valid, as a target is erased only once its sender
  // count is 0.
  Target& t = targets_.at(url);
  while (!stopped_) {
    if (!t.queued.empty()) {
      Post p = std::move(t.queued.front());
      t.queued.pop_front();
      ++t.sending;
      lock.unlock();
      send(p);
      lock.lock();
      --t.sending;
      continue;
    }
    ++t.idle;
    // The condition is checked once more at the time-out, so a post queued at the last moment is
    // still taken.
    const bool woken =
        cv_.wait_for(lock, limits_.idle, [&] { return stopped_ || !t.queued.empty(); });
    --t.idle;
    if (!woken) break;
  }
  --t.senders;
  if (t.senders == 0 && t.queued.empty() && t.sending == 0) targets_.erase(url);
  self->done = true;
}

size_t Deliveries::InFlight(const std::string& url) const {
  std::lock_guard lock(mu_);
  auto it = targets_.find(url);
  return it == targets_.end() ? 0 : it->second.queued.size() + it->second.sending;
}

size_t Deliveries::Senders() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& s : senders_) n += s.done ? 0 : 1;
  return n;
}

// Makes one attempt; any HTTP status counts as an answer.
void Deliveries::send(const Post& p) {
  platform::http::ClientRequest req;
  req.method = "POST";
  req.url = p.url;
  req.headers.Set("Content-Type", "application/json");
  req.body = p.body;
  req.timeout = limits_.timeout;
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
