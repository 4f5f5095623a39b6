#include "paneld/src/display/manager.hpp"

namespace paneld::display {

Manager::Manager(const std::vector<config::Display>& displays, PoolOptions opts)
    : registry_(displays), pool_(registry_.List(), opts) {}

void Manager::SetOnError(std::function<void()> hook) {
  std::lock_guard lock(hook_mu_);
  on_error_ = std::move(hook);
}

void Manager::failed() {
  std::function<void()> hook;
  {
    std::lock_guard lock(hook_mu_);
    hook = on_error_;
  }
  if (hook) hook();
}

Expected<void> Manager::AddDisplay(const std::string& ip, int64_t port) {
  std::lock_guard lock(add_mu_);
  if (!registry_.Add(ip, port)) return platform::Fail("display already exists");
  if (auto r = pool_.AddDisplay(ip, port); !r) {
    registry_.Remove(ip);
    failed();
    return r;
  }
  return {};
}

bool Manager::RemoveDisplay(const std::string& ip) {
  std::lock_guard lock(add_mu_);
  if (!registry_.Remove(ip)) return false;
  pool_.RemoveDisplay(ip);
  return true;
}

Expected<void> Manager::WithClient(const std::string& ip, const Pool::Operation& op) {
  auto r = *pool_.WithClient(ip, op);
  if (!r) failed();
  return r;
}

std::optional<Expected<void>> Manager::TryWithClient(const std::string& ip,
                                                     const Pool::Operation& op,
                                                     std::chrono::milliseconds lock_wait) {
  auto r = pool_.WithClient(ip, op, lock_wait);
  if (r && !*r) failed();
  return r;
}

}  // namespace paneld::display
