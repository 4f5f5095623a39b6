#pragma once
// RawConn: a plain TCP connection to 127.0.0.1 for tests that need to send
// exactly the bytes they choose (malformed, truncated or pipelined requests)
// and read what the server answers, with time limits on every step.

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace testsupport {

struct RawResponse {
  int status = 0;
  std::string status_line;
  // Header names lower-cased; the last value wins.
  std::map<std::string, std::string> headers;
  std::string body;
  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class RawConn {
 public:
  RawConn() = default;
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  // Connect to 127.0.0.1:port; false on failure.
  bool Connect(int port, std::chrono::milliseconds limit = std::chrono::seconds(5));
  bool Send(const std::string& bytes);
  // ReadResponse reads one response (headers, then a Content-Length or
  // chunked body, or up to the close); nullopt on time-out or close before a
  // complete answer.
  std::optional<RawResponse> ReadResponse(
      std::chrono::milliseconds limit = std::chrono::seconds(10));
  // WaitClosed: true when the peer closes (EOF or reset) within the limit;
  // bytes that arrive meanwhile are discarded.
  bool WaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // WaitServerRead: true once the server has accepted the connection and
  // read every byte sent so far (its receive queue, as the kernel reports it
  // in /proc/net/tcp, is empty), i.e. the request has arrived.
  bool WaitServerRead(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // ShutdownWrite half-closes the connection.
  void ShutdownWrite();
  void Close();
  int Fd() const { return fd_; }

 private:
  // Fill reads more bytes into buf_; false on close, error or time-out.
  bool Fill(std::chrono::steady_clock::time_point until);
  int fd_ = -1;
  std::string buf_;
};

// Fetch sends one request on a fresh connection and reads the answer.
std::optional<RawResponse> Fetch(int port, const std::string& request,
                                 std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace testsupport
