#pragma once
// DisplayRegistry: the authoritative set of configured displays, IP ->
// entry, guarded by one reader-writer lock held for each call only (no I/O
// under it). List keeps the order in which displays were added, so answers
// and saved files list displays stably.

#include <shared_mutex>
#include <string>
#include <vector>

#include "paneld/src/config/config.hpp"

namespace paneld::config {

class DisplayRegistry {
 public:
  // A list naming one IP twice keeps the later entry's port.
  explicit DisplayRegistry(const std::vector<Display>& displays = {});

  bool Add(const std::string& ip, int64_t port);
  bool Remove(const std::string& ip);
  bool Has(const std::string& ip) const;
  std::vector<Display> List() const;
  size_t Size() const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<Display> items_;
};

}  // namespace paneld::config
