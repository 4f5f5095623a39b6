#pragma once
// DeadBoards: loopback addresses of boards that never answer. Each is a
// listening socket that never accepts, with a backlog of zero already filled
// by one connection of our own, so every connection attempt from the service
// hangs unanswered until its own time limit. No thread serves them, so a
// test can hold hundreds.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace towerd::testing {

class DeadBoards {
 public:
  explicit DeadBoards(int n) {
    for (int i = 0; i < n; ++i) open();
  }
  ~DeadBoards() {
    for (int fd : fds_) ::close(fd);
  }
  DeadBoards(const DeadBoards&) = delete;
  DeadBoards& operator=(const DeadBoards&) = delete;

  const std::vector<std::string>& Addrs() const { return addrs_; }

 private:
  void open() {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) throw std::runtime_error("dead board: socket");
    fds_.push_back(listener);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener, 0) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("dead board: cannot listen on loopback");
    // Fill the backlog: later handshakes are never completed.
    int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (filler < 0) throw std::runtime_error("dead board: socket");
    fds_.push_back(filler);
    if (::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("dead board: cannot fill the backlog");
    addrs_.push_back("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  }

  std::vector<int> fds_;
  std::vector<std::string> addrs_;
};

}  // namespace towerd::testing
