#pragma once
// SignalScope: CancelOnSignals for the lifetime of a scope. The watcher is a
// thread, so it is stopped on every way out, early failure exits included.

#include "platform/context.hpp"

namespace platform {

class SignalScope {
 public:
  explicit SignalScope(const Context& root) { CancelOnSignals(root); }
  ~SignalScope() { StopSignalHandling(); }
  SignalScope(const SignalScope&) = delete;
  SignalScope& operator=(const SignalScope&) = delete;
};

}  // namespace platform
