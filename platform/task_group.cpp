#include "platform/task_group.hpp"

#include "platform/log.hpp"

namespace platform {

TaskGroup::TaskGroup(const Context& parent) : ctx_(Context::WithCancel(parent)) {}

TaskGroup::~TaskGroup() {
  ctx_.Cancel();
  threads_.clear();  // jthread joins
}

void TaskGroup::Go(std::string name, std::function<Expected<void>(const Context&)> fn) {
  threads_.emplace_back([this, name = std::move(name), fn = std::move(fn)] {
    Expected<void> r;
    try {
      r = fn(ctx_);
    } catch (const std::exception& e) {
      r = Fail(name + ": " + e.what());
    }
    if (!r) {
      {
        std::lock_guard lock(mu_);
        if (!first_) first_ = r.error();
      }
      ctx_.Cancel();
    }
  });
}

std::optional<Error> TaskGroup::Wait() {
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  std::lock_guard lock(mu_);
  return first_;
}

}  // namespace platform
