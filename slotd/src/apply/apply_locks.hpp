#pragma once
// ApplyLocks: one mutex per controller IP that serialises snapshot
// applications of that controller. Filled on first use and never emptied;
// the table's own lock is held only for the lookup.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace slotd::apply {

class ApplyLocks {
 public:
  std::shared_ptr<std::mutex> For(std::string_view ip) {
    std::lock_guard lock(mu_);
    auto it = locks_.find(ip);
    if (it == locks_.end())
      it = locks_.emplace(std::string(ip), std::make_shared<std::mutex>()).first;
    return it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> locks_;
};

}  // namespace slotd::apply
