#pragma once
// Helpers shared by the tests: temporary directories, free loopback ports,
// spawning built programs.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// TempDir creates a fresh directory and removes it with everything inside.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// SpawnChild forks a child that runs in_child (which must exec or _exit)
// and dies with the test process; returns the child's pid, or -1.
pid_t SpawnChild(const std::function<void()>& in_child);

// FreePort returns a TCP port that was free a moment ago, below the
// ephemeral range and leased to this process until it exits, so test
// programs running side by side never share one.
int FreePort();

// UnresolvableHost is a host name whose lookup fails on this machine without
// a query leaving it: its first label is longer than the 63 characters a DNS
// name allows, so the resolver refuses to build the query.
inline std::string UnresolvableHost() { return std::string(64, 'x') + ".test"; }

// WaitUntil polls cond until it holds or the limit passes; the result of
// the last look.
bool WaitUntil(const std::function<bool()>& cond,
               std::chrono::milliseconds limit = std::chrono::seconds(10));

// WaitForPort polls until something accepts on 127.0.0.1:port.
bool WaitForPort(int port, std::chrono::milliseconds limit = std::chrono::seconds(10));

void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);

// BinaryPath gives the path of a program built by this project
// ("slotd" -> <build>/slotd/slotd).
std::string BinaryPath(const std::string& program);

// Process runs a program with arguments and extra environment; output goes
// to a log file that Output() reads. The destructor kills it.
class Process {
 public:
  Process(const std::string& path, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env = {}, bool clear_env_vars = true);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int Pid() const { return pid_; }
  // Signal sends a signal (SIGTERM by default).
  void Signal(int sig);
  // Wait waits for the exit and returns the status code (or 128+signal);
  // -1 on time-out.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(15));
  bool Running();
  std::string Output() const;

 private:
  int pid_ = -1;
  int status_ = -1;
  bool exited_ = false;
  std::string log_path_;
};

}  // namespace testsupport
