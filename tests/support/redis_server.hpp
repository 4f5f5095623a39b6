#pragma once
// A private redis-server for tests: started on a free loopback port with no
// persistence, in its own temporary directory; stopped and restarted on the
// same port for recovery tests; killed by the destructor, and by the kernel
// when the test program dies first (the server must be started from a thread
// that lives as long as it should: the main thread in practice).

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/support.hpp"

namespace testsupport {

class RedisServer {
 public:
  // Starts the server at once; throws when it does not answer PING.
  RedisServer();
  // With more settings: `args` are appended to the command line
  // ("--replicaof", "127.0.0.1", "6390"); a non-empty `sentinel_config` runs
  // a sentinel with that configuration file instead of a server.
  struct Setup {
    std::vector<std::string> args;
    std::string sentinel_config;
  };
  explicit RedisServer(Setup setup);
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int Port() const { return port_; }
  // URL is "redis://127.0.0.1:<port>/0".
  std::string URL() const;

  // Stop ends the server (SIGTERM, then SIGKILL after a grace period).
  void Stop();
  // Kill ends the server at once with SIGKILL, as a crash would (no
  // shutdown, nothing more reaches its replicas), and waits for it to be
  // gone.
  void Kill();
  // Start runs it again on the same port and waits for PING; no-op when running.
  void Start();
  // Pause freezes the server (SIGSTOP): connections are still accepted by
  // the kernel but nothing is answered. Resume lets it continue.
  void Pause();
  void Resume();
  bool Running() const { return pid_ > 0; }
  // FlushAll empties every database.
  void FlushAll();
  // Command sends one inline command and returns the first reply line
  // ("+PONG", ":3", "-ERR ..."); empty on failure. For assertions that must
  // not rely on the client under test.
  std::string Command(const std::string& inline_cmd) const;

  // Path of the server binary: redis-server on PATH, else /usr/bin.
  static std::string BinaryPath();

 private:
  bool Exited(std::chrono::milliseconds wait);

  TempDir dir_;
  Setup setup_;
  int port_;
  int pid_ = -1;
};

// SharedRedis is one server per test program, started on first use and
// stopped at exit. Tests that stop or restart a server make their own.
RedisServer& SharedRedis();

// RedisTest gives each test an empty database on the program's shared server.
class RedisTest : public ::testing::Test {
 protected:
  void SetUp() override { SharedRedis().FlushAll(); }
  static std::string URL() { return SharedRedis().URL(); }
  static int Port() { return SharedRedis().Port(); }
};

}  // namespace testsupport
