/*
 * Keeps the displays in a plain vector searched from the front, so the order of insertion survives
 * and an address is found only by its exact text; callers normalise it first. Readers share the
 * lock, Add and Remove take it alone.
 */
#include "paneld/src/config/registry.hpp"

#include <algorithm>
#include <mutex>

namespace paneld::config {

DisplayRegistry::DisplayRegistry(const std::vector<Display>& displays) {
  for (const auto& d : displays) {
    auto it =
        std::find_if(items_.begin(), items_.end(), [&](const Display& x) { return x.ip == d.ip; });
    if (it == items_.end())
      items_.push_back(d);
    else
      it->port = d.port;
  }
}

bool DisplayRegistry::Add(const std::string& ip, int64_t port) {
  std::unique_lock lock(mu_);
  // The test and the insert share one exclusive lock, so two simultaneous adds of one address
  // cannot both succeed. A duplicate leaves the stored port alone, unlike in the constructor.
  for (const auto& d : items_)
    if (d.ip == ip) return false;
  items_.push_back(Display{ip, port});
  return true;
}

bool DisplayRegistry::Remove(const std::string& ip) {
  std::unique_lock lock(mu_);
  auto it =
      std::find_if(items_.begin(), items_.end(), [&](const Display& x) { return x.ip == ip; });
  if (it == items_.end()) return false;
  items_.erase(it);
  return true;
}

bool DisplayRegistry::Has(const std::string& ip) const {
  std::shared_lock lock(mu_);
  return std::any_of(items_.begin(), items_.end(), [&](const Display& x) { return x.ip == ip; });
}

std::vector<Display> DisplayRegistry::List() const {
  std::shared_lock lock(mu_);
  return items_;
}

size_t DisplayRegistry::Size() const {
  std::shared_lock lock(mu_);
  return items_.size();
}

}  // namespace paneld::config
