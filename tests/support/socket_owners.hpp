#pragma once
// Which process holds a TCP connection: an emulator logs each write with the
// peer's "ip:port", and several clients on one machine share the ip, so the
// port tells them apart. The kernel lists every connection with its socket
// inode (/proc/net/tcp, tcp6); a process's /proc/<pid>/fd links name the
// inodes it holds.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "platform/json_fwd.hpp"

namespace testsupport {

// ConnectedPorts: the local ports of the TCP connections `pid` holds to
// loopback port `remote_port` (empty when the process is gone).
std::set<int> ConnectedPorts(pid_t pid, int remote_port);

// PeerWatch samples the connections of named processes to one port every
// few milliseconds on its own thread, from construction to destruction, and
// remembers which process each local port belonged to. A connection that
// opens, writes and closes between two samples is not seen: the clients it
// watches keep their connections open.
class PeerWatch {
 public:
  PeerWatch(std::map<std::string, pid_t> processes, int remote_port);
  ~PeerWatch();
  PeerWatch(const PeerWatch&) = delete;
  PeerWatch& operator=(const PeerWatch&) = delete;

  // Owner names the process that held the connection of `peer` ("ip:port",
  // as the emulators log it): "" when never seen, "?" when two processes
  // held that port at different times.
  std::string Owner(const std::string& peer) const;
  // Sample takes one sample at once (before reading a log that must be
  // complete).
  void Sample();

  // An emulator's write log (GET /api/log: entries with "time" and the
  // peer's "ip") read against the watch, after a fresh sample. Writers
  // names the processes whose writes came at or after `since` ("?" for a
  // connection not placed); FirstWrite is the time of the earliest write
  // of `who` at or after `since`.
  using Wall = std::chrono::system_clock;
  std::set<std::string> Writers(const platform::json::Json& log, Wall::time_point since = {});
  std::optional<Wall::time_point> FirstWrite(const platform::json::Json& log,
                                             const std::string& who, Wall::time_point since);

 private:
  const std::map<std::string, pid_t> processes_;
  const int remote_port_;
  mutable std::mutex mu_;
  std::map<int, std::string> owners_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// HandOver measures a takeover from the moment it is made (just before the
// active instance is killed or frozen): when the other one said it was active, when
// a new state it was given was applied, and its first write to the device.
class HandOver {
 public:
  HandOver();
  PeerWatch::Wall::time_point Start() const { return wall_; }
  void Active() { active_ = since(); }
  void Applied() { applied_ = since(); }
  // Report prints one line with the figures ("<service> hand-over after
  // <cause> ...") and records them as properties of the running test.
  void Report(const std::string& service, const std::string& cause, int ttl_ms,
              std::optional<PeerWatch::Wall::time_point> first_write) const;

 private:
  double since() const;
  std::chrono::steady_clock::time_point steady_;
  PeerWatch::Wall::time_point wall_;
  double active_ = -1, applied_ = -1;
};

}  // namespace testsupport
