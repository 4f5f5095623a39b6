#pragma once
// SchedulerTable: controller IP -> bus scheduler, shared by every part of the
// service. The management routes add and drop entries while requests and
// background loops look them up; lookups hand out shared ownership, so a
// scheduler dropped from the table stays valid for whoever still uses it.
// Owns the table and its lock, which is held only inside these calls.

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "slotd/src/bus/scheduler.hpp"

namespace slotd::bus {

class SchedulerTable {
 public:
  std::shared_ptr<Scheduler> Get(std::string_view ip) const {
    std::shared_lock lock(mu_);
    auto it = table_.find(ip);
    return it == table_.end() ? nullptr : it->second;
  }
  void Set(const std::string& ip, std::shared_ptr<Scheduler> s) {
    std::unique_lock lock(mu_);
    table_.insert_or_assign(ip, std::move(s));
  }
  void Erase(std::string_view ip) {
    std::unique_lock lock(mu_);
    if (auto it = table_.find(ip); it != table_.end()) table_.erase(it);
  }
  std::vector<std::shared_ptr<Scheduler>> All() const {
    std::shared_lock lock(mu_);
    std::vector<std::shared_ptr<Scheduler>> out;
    for (const auto& [ip, s] : table_) out.push_back(s);
    return out;
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Scheduler>, std::less<>> table_;
};

}  // namespace slotd::bus
