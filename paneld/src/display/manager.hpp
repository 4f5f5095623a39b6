#pragma once
// Manager is the one face of the displays: the registry of configured
// displays coupled with the connection pool, plus an error hook called once
// for every failed operation (the usage counters' Modbus error count).
// Invariant: a display in the registry is in the pool; Add and Remove keep
// both in step under add_mu_, so a concurrent add and remove of one address
// cannot leave them disagreeing.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "paneld/src/config/registry.hpp"
#include "paneld/src/display/pool.hpp"

namespace paneld::display {

class Manager {
 public:
  explicit Manager(const std::vector<config::Display>& displays, PoolOptions opts = {});

  void SetOnError(std::function<void()> hook);

  // "display already exists" when the IP is registered.
  Expected<void> AddDisplay(const std::string& ip, int64_t port);
  bool RemoveDisplay(const std::string& ip);
  std::vector<config::Display> List() const { return registry_.List(); }
  bool Has(const std::string& ip) const { return registry_.Has(ip); }
  size_t Size() const { return registry_.Size(); }

  Expected<void> WithClient(const std::string& ip, const Pool::Operation& op);
  // TryWithClient gives up (nullopt, no error counted) when the display's
  // lock stays taken for longer than lock_wait: a monitor probe must not
  // queue behind a long operation.
  std::optional<Expected<void>> TryWithClient(const std::string& ip, const Pool::Operation& op,
                                              std::chrono::milliseconds lock_wait);
  void CloseAll() { pool_.CloseAll(); }

 private:
  void failed();

  config::DisplayRegistry registry_;
  Pool pool_;
  std::mutex add_mu_;
  std::mutex hook_mu_;
  std::function<void()> on_error_;
};

}  // namespace paneld::display
