/*
 * Connects the lease to the device loops and to the process-wide fence. A change reported by the
 * lease reaches changed(), which cancels the running loops' contexts on a loss, wakes the waits in
 * WhileActive and then calls the listeners. WhileActive alternates between waiting for active_ and
 * running its loop. Fence() takes a separate path: it asks the lease through Active() and needs
 * neither active_ nor mu_.
 */
#include "foundation/instance.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "platform/json.hpp"
#include "platform/log.hpp"

namespace foundation {

namespace log = platform::log;
using platform::Context;
using platform::Expected;
using platform::json::Json;

namespace {

std::string defaultAddress(const std::string& host, int64_t port) {
  std::string h = host;
  // A wildcard host is no address a remote caller can use, so the machine's name replaces it.
  // Other IPv6 hosts get brackets to set off the port: fe80::1 with 8080 becomes [fe80::1]:8080.
  if (h.empty() || h == "0.0.0.0" || h == "::" || h == "[::]") {
    char name[256] = {};
    h = ::gethostname(name, sizeof name - 1) == 0 && name[0] ? name : "localhost";
  } else if (h.find(':') != std::string::npos && h.front() != '[') {
    h = "[" + h + "]";
  }
  return h + ":" + std::to_string(port);
}

std::atomic<const Instance*> g_fence{nullptr};

}  // namespace

Instance::Instance() = default;

Instance::Instance(platform::redis::Client& rdb, const LeaseSettings& s,
                   const std::string& listen_host, int64_t listen_port)
    : ttl_(s.ttl_ms) {
  LeaseOptions o;
  o.key = s.key;
  o.ttl = std::chrono::milliseconds(s.ttl_ms);
  o.instance_id = NewInstanceID();
  o.address = s.address.empty() ? defaultAddress(listen_host, listen_port) : s.address;
  address_ = o.address;
  lease_ = std::make_unique<InstanceLease>(rdb, std::move(o));
  lease_->OnChange([this](bool active) { changed(active); });
}

Instance::~Instance() {
  // Fence() must not reach a destroyed instance; a different one installed meanwhile stays.
  if (g_fence.load() == this) g_fence.store(nullptr);
}

std::string Instance::ActiveAddress() const { return lease_ ? lease_->Holder() : std::string(); }

int64_t Instance::RetryAfterSeconds() const {
  // Rounds up, with a minimum of 1: 3000 ms gives 3, 3001 gives 4, 300 gives 1.
  return std::max<int64_t>(1, (ttl_.count() + 999) / 1000);
}

void Instance::OnActive(std::function<void(bool)> f) {
  std::lock_guard lock(mu_);
  listeners_.push_back(std::move(f));
}

void Instance::changed(bool active) {
  std::vector<std::function<void(bool)>> listeners;
  {
    std::lock_guard lock(mu_);
    active_ = active;
    if (!active)
      for (auto& t : terms_) t.second.Cancel();
    // Copied so that listeners run without mu_ and may call OnActive themselves.
    listeners = listeners_;
  }
  cv_.notify_all();
  for (auto& f : listeners) f(active);
}

Expected<void> Instance::Run(const Context& ctx) {
  if (!lease_) return {};
  lease_->Run(ctx);
  return {};
}

Expected<void> Instance::WhileActive(const Context& ctx, const Loop& loop) {
  if (!lease_) return loop(ctx);
  Expected<void> last;
  while (!ctx.Done()) {
    Context term = Context::WithCancel(ctx);
    uint64_t id = 0;
    {
      std::unique_lock lock(mu_);
      // The lease's thread reports every change; the wait also ends with
      // ctx, checked a few times a second.
      while (!active_ && !ctx.Done()) cv_.wait_for(lock, std::chrono::milliseconds(200));
      if (ctx.Done()) break;
      id = ++next_term_;
      // Registered under the lock that saw active_ true, so a loss reported from here on finds
      // this term and cancels it.
      terms_.emplace_back(id, term);
    }
    last = loop(term);
    {
      std::lock_guard lock(mu_);
      std::erase_if(terms_, [&](const auto& t) { return t.first == id; });
    }
    // An error after the term has ended is put down to the cancellation, and the wait for the
    // lease starts over.
    if (!last && !term.Done()) return last;  // failed on its own
    term.Cancel();
  }
  return last;
}

void Instance::Describe(Json& body) const {
  if (!lease_) return;
  const bool active = Active();
  body["instance"] = active ? "active" : "standby";
  if (!active) body["active_instance"] = ActiveAddress();
}

bool Fence() {
  // Acquire pairs with the release in InstallFence, so a worker that sees the pointer also sees
  // the constructed instance.
  const Instance* i = g_fence.load(std::memory_order_acquire);
  return !i || i->Active();
}

void InstallFence(const Instance* i) { g_fence.store(i, std::memory_order_release); }

const Instance* InstalledInstance() { return g_fence.load(std::memory_order_acquire); }

platform::Error FencedError() { return platform::Error(std::string(kStandingBy)); }

}  // namespace foundation
