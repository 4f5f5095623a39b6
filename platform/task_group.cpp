#include "platform/task_group.hpp"

#include "platform/log.hpp"

namespace platform {

TaskGroup::TaskGroup(const Context& parent) : ctx_(Context::WithCancel(parent)) {}

TaskGroup::~TaskGroup() {
  ctx_.Cancel();
  Wait();
}

void TaskGroup::Go(std::string name, std::function<Expected<void>(const Context&)> fn) {
  std::lock_guard lock(mu_);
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
  // Joins without holding the lock, so a task may still start others (and
  // record its error); the list keeps every element in place meanwhile.
  size_t joined = 0;
  for (;;) {
    std::jthread* next = nullptr;
    {
      std::lock_guard lock(mu_);
      if (joined == threads_.size()) return first_;
      next = &*std::next(threads_.begin(), std::ptrdiff_t(joined));
    }
    if (next->joinable() && next->get_id() != std::this_thread::get_id()) next->join();
    ++joined;
  }
}

}  // namespace platform
