#pragma once
// TlsTestServer: a tiny HTTPS server on 127.0.0.1 for client tests. It makes
// a fresh self-signed certificate for "127.0.0.1" and "localhost" (written to
// CaFile() so a client can trust it), and answers every request with the
// reply that the handler builds from the raw request text.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.hpp"

namespace testsupport {

class TlsTestServer {
 public:
  // handler gets the raw request (head and body) and returns the raw reply
  // bytes ("HTTP/1.1 200 OK\r\n...").
  using Handler = std::function<std::string(const std::string& request)>;

  explicit TlsTestServer(Handler handler);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  int Port() const { return port_; }
  const std::string& CaFile() const { return ca_file_; }
  std::vector<std::string> Requests() const;

 private:
  void Loop();
  void ServeOne(int fd);

  Handler handler_;
  TempDir dir_;
  std::string ca_file_;
  void* ctx_ = nullptr;  // SSL_CTX*
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace testsupport
