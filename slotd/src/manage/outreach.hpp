#pragma once
// Outreach: the requests the service sends to controllers' own network
// interfaces on an operator's word, the reboot request and the
// reachability probe, on a fixed number of workers shared by every request
// (one set for reboots, one for probes). However many addresses one request
// or many requests name, no more threads run than the workers, and a probe
// or reboot waits its turn in a queue; reboots beyond the queue are refused.
//
// Owns the two work pools and the context the reboots see; Stop cancels the
// reboots under way and waiting (they end at once) and joins the workers.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/context.hpp"
#include "platform/work_pool.hpp"

namespace slotd::manage {

class Outreach {
 public:
  struct Limits {
    size_t reboot_workers = 16;
    size_t probe_workers = 16;
    // Reboot requests waiting or under way, over every caller.
    size_t reboot_queue = 10000;
    std::chrono::milliseconds reboot_timeout{5000};
    // The port of the controllers' web interface.
    int http_port = 80;
  };
  // Probe tells whether an address answers (the system's ping by default).
  using Probe = std::function<bool(const std::string& ip)>;

  explicit Outreach(Limits limits, Probe probe = {});
  ~Outreach() { Stop(); }
  Outreach(const Outreach&) = delete;
  Outreach& operator=(const Outreach&) = delete;

  // Reboot queues one reboot request per address and returns at once; false,
  // queuing nothing, when the queue has no room for all of them.
  bool Reboot(const std::vector<std::string>& ips);
  // Alive probes every address, at most the probe workers at once over every
  // caller, and waits for all of them; one answer per address, in order.
  std::vector<bool> Alive(const std::vector<std::string>& ips);
  void Stop();

  size_t RebootsPending() const { return reboots_.load(); }

 private:
  void reboot(const std::string& ip);

  const Limits limits_;
  const Probe probe_;
  platform::Context ctx_ = platform::Context::WithCancel(platform::Context::Background());
  std::atomic<size_t> reboots_{0};
  platform::WorkPool reboot_pool_;
  platform::WorkPool probe_pool_;
};

}  // namespace slotd::manage
