#pragma once
// WsClient: a small blocking WebSocket client for tests. A background thread
// reads frames (answering pings as it goes) into a queue that Receive takes
// from with a time limit; the server closing or dropping the connection is
// observable through WaitClosed.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace testsupport {

class WsClient {
 public:
  struct Options {
    // When false the client never reads: it neither answers pings nor drains
    // the socket, like a stalled browser tab.
    bool auto_read = true;
    std::map<std::string, std::string> headers;  // extra handshake headers
  };

  WsClient();
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Connect opens ws://127.0.0.1:port<path>; false (and LastError) on failure,
  // including a refused upgrade (then UpgradeStatus holds the HTTP status).
  bool Connect(int port, const std::string& path, Options opts,
               std::chrono::milliseconds limit = std::chrono::seconds(5));
  bool Connect(int port, const std::string& path) { return Connect(port, path, Options{}); }
  bool Send(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Receive returns the next text message, or nullopt after the limit or when
  // the connection is closed and nothing is left.
  std::optional<std::string> Receive(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // WaitClosed: true once the server has closed or dropped the connection.
  bool WaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(5));
  bool Closed() const;
  // The close code the server sent (1000 normal, 1001 going away), 0 when
  // the connection ended without a close frame.
  int CloseCode() const;
  // Close sends a close frame and waits for the server's answer.
  void Close(std::chrono::milliseconds limit = std::chrono::seconds(5));
  int UpgradeStatus() const;
  std::string LastError() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
