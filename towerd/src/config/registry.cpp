/*
 * Turns the relay list into lookup tables by lighthouse id and by board address. Reload prepares
 * new tables and puts them in place together, so a single read sees one whole configuration. Two
 * separate reads may fall on either side of a Reload, so callers cannot assume that their results
 * match.
 */
#include "towerd/src/config/registry.hpp"

#include <algorithm>
#include <mutex>

namespace towerd::config {

void Registry::Reload(const std::vector<RelayConfig>& relays, const std::string& default_user,
                      const std::string& default_pass) {
  std::map<std::string, LighthouseEntry> lighthouses;
  std::vector<std::string> ips;
  std::map<std::string, std::vector<std::string>> by_relay;
  for (const auto& r : relays) {
    std::string addr = RelayAddr(r);
    // User and password fall back separately: with defaults on, an entry that sets only auth_user
    // still gets default_pass.
    const bool defaults = r.default_credentials;
    // Entries with the same address merge into one board, listed once, with their lighthouse ids
    // appended in order.
    if (!by_relay.contains(addr)) ips.push_back(addr);
    auto& ids = by_relay[addr];
    for (const auto& l : r.lighthouses) {
      LighthouseEntry e{l.id,
                        l.colors,
                        l.zone,
                        l.placement_prefixes,
                        l.label,
                        addr,
                        r.auth_user.empty() && defaults ? default_user : r.auth_user,
                        r.auth_pass.empty() && defaults ? default_pass : r.auth_pass};
      lighthouses[l.id] = std::move(e);
      ids.push_back(l.id);
    }
  }
  // Locking only now keeps readers waiting just for the moves. The tables must change under one
  // lock, because List calls relay_lh_.at for each address and would throw on a missing one.
  std::unique_lock lock(mu_);
  lighthouses_ = std::move(lighthouses);
  relay_ips_ = std::move(ips);
  relay_lh_ = std::move(by_relay);
}

std::optional<LighthouseEntry> Registry::Get(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = lighthouses_.find(id);
  if (it == lighthouses_.end()) return std::nullopt;
  return it->second;
}

std::vector<LighthouseEntry> Registry::List() const {
  std::shared_lock lock(mu_);
  std::vector<LighthouseEntry> out;
  out.reserve(lighthouses_.size());
  for (const auto& ip : relay_ips_)
    for (const auto& id : relay_lh_.at(ip))
      if (auto it = lighthouses_.find(id); it != lighthouses_.end()) out.push_back(it->second);
  return out;
}

bool Registry::Has(const std::string& id) const {
  std::shared_lock lock(mu_);
  return lighthouses_.contains(id);
}

std::vector<std::string> Registry::RelayIPs() const {
  std::shared_lock lock(mu_);
  return relay_ips_;
}

bool Registry::HasRelay(const std::string& addr) const {
  std::shared_lock lock(mu_);
  return relay_lh_.contains(addr);
}

std::vector<std::string> Registry::LighthousesByRelay(const std::string& addr) const {
  std::shared_lock lock(mu_);
  auto it = relay_lh_.find(addr);
  // An unknown board and one without lighthouses both give an empty list; HasRelay tells them
  // apart.
  return it == relay_lh_.end() ? std::vector<std::string>{} : it->second;
}

}  // namespace towerd::config
