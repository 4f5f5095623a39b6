#pragma once
// Registry: the lighthouses and boards the service drives, rebuilt from the
// relay list at start-up and on every configuration change. Every result is
// a copy the caller owns; one readers-writer lock guards the three tables.

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "towerd/src/config/config.hpp"

namespace towerd::config {

// LighthouseEntry: a configured lighthouse with its board's address and the
// credentials that board expects (the entry's own, or the defaults).
struct LighthouseEntry {
  std::string id;
  std::map<std::string, int64_t> colors;
  std::string zone;
  std::vector<std::string> placement_prefixes;
  std::string label;
  std::string relay_ip;
  std::string auth_user;
  std::string auth_pass;
};

class Registry {
 public:
  void Reload(const std::vector<RelayConfig>& relays, const std::string& default_user,
              const std::string& default_pass);
  std::optional<LighthouseEntry> Get(const std::string& id) const;
  // List: every entry, boards in configuration order, lighthouses in
  // configuration order within a board.
  std::vector<LighthouseEntry> List() const;
  bool Has(const std::string& id) const;
  std::vector<std::string> RelayIPs() const;
  bool HasRelay(const std::string& addr) const;
  std::vector<std::string> LighthousesByRelay(const std::string& addr) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, LighthouseEntry> lighthouses_;
  std::vector<std::string> relay_ips_;  // distinct, in configuration order
  std::map<std::string, std::vector<std::string>> relay_lh_;
};

}  // namespace towerd::config
