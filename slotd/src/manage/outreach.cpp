/*
 * Turns lists of addresses into jobs on two separate worker pools. A reboot reserves its place in
 * an atomic counter before it is submitted and gives it back when its job ends, and its outcome
 * only reaches the log. A probe writes its answer into a block shared with the caller, which
 * sleeps until the last one is in.
 */
#include "slotd/src/manage/outreach.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/http_client.hpp"
#include "platform/log.hpp"
#include "slotd/src/manage/probe.hpp"

namespace slotd::manage {

namespace log = platform::log;

Outreach::Outreach(Limits limits, Probe probe)
    : limits_(limits),
      probe_(probe ? std::move(probe) : Probe(Ping)),
      reboot_pool_(limits.reboot_workers),
      probe_pool_(limits.probe_workers) {}

void Outreach::Stop() {
  ctx_.Cancel();
  reboot_pool_.Stop();
  probe_pool_.Stop();
}

bool Outreach::Reboot(const std::vector<std::string>& ips) {
  size_t pending = reboots_.load();
  // Check and reservation form one atomic step, so two callers cannot both take the last places; a
  // failed exchange reloads pending and checks again. With 9998 pending and a limit of 10000, two
  // addresses pass and three are refused.
  do {
    if (pending + ips.size() > limits_.reboot_queue) return false;
  } while (!reboots_.compare_exchange_weak(pending, pending + ips.size()));
  for (const auto& ip : ips)
    reboot_pool_.Submit([this, ip] {
      reboot(ip);
      --reboots_;
    });
  return true;
}

void Outreach::reboot(const std::string& ip) {
  if (ctx_.Done()) return;
  // A colon marks an IPv6 literal, which needs brackets in a URL to keep its colons apart from the
  // port's.
  std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
  if (limits_.http_port != 80) host += ":" + std::to_string(limits_.http_port);
  auto r =
      platform::http::Get(ctx_, "http://" + host + "/login.cgi?restart", limits_.reboot_timeout);
  if (!r) {
    log::Error("reboot failed", {{"ip", ip}, {"error", r.error().Message()}});
  } else {
    log::Info("reboot sent", {{"ip", ip}});
  }
}

std::vector<bool> Outreach::Alive(const std::vector<std::string>& ips) {
  struct Join {
    std::mutex mu;
    std::condition_variable cv;
    size_t left = 0;
    std::vector<char> ok;
  };
  auto join = std::make_shared<Join>();
  join->left = ips.size();
  join->ok.assign(ips.size(), 0);
  for (size_t i = 0; i < ips.size(); ++i)
    probe_pool_.Submit([this, join, i, ip = ips[i]] {
      const bool ok = probe_(ip);
      std::lock_guard lock(join->mu);
      join->ok[i] = ok ? 1 : 0;
      if (--join->left == 0) join->cv.notify_all();
    });
  std::unique_lock lock(join->mu);
  // An empty list leaves the count at 0, so the wait ends at once.
  join->cv.wait(lock, [&] { return join->left == 0; });
  return {join->ok.begin(), join->ok.end()};
}

}  // namespace slotd::manage
