#pragma once
// DeadBoards: loopback addresses of boards that never answer, each a
// listener whose accept queue is full (testsupport::FullBacklog), so every
// connection attempt hangs until the service's own time limit. No thread
// serves them, so a test can hold hundreds.

#include <memory>
#include <string>
#include <vector>

#include "tests/support/full_backlog.hpp"

namespace towerd::testing {

class DeadBoards {
 public:
  explicit DeadBoards(int n) {
    for (int i = 0; i < n; ++i) {
      boards_.push_back(std::make_unique<testsupport::FullBacklog>());
      addrs_.push_back(boards_.back()->Host() + ":" + std::to_string(boards_.back()->Port()));
    }
  }
  const std::vector<std::string>& Addrs() const { return addrs_; }

 private:
  std::vector<std::unique_ptr<testsupport::FullBacklog>> boards_;
  std::vector<std::string> addrs_;
};

}  // namespace towerd::testing
