/*
 * Ties TCP connections to processes by joining two views in /proc: the socket inodes among a
 * process's descriptors, and the tables that give the ports for each inode. PeerWatch repeats this
 * join on its own thread and records the owner of each local port in owners_, guarded by mu_;
 * Writers and FirstWrite look up log entries there through Owner. Both sample first, so a
 * connection opened since the last periodic sample can still be placed. HandOver is separate and
 * times a takeover, with a steady clock for its own marks and the wall clock for comparison with
 * log times.
 */
#include "tests/support/socket_owners.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/json.hpp"
#include "platform/timefmt.hpp"

namespace testsupport {

namespace {

// socketInodes lists the inodes of the sockets among pid's descriptors.
std::set<unsigned long> socketInodes(pid_t pid) {
  std::set<unsigned long> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char target[64] = {};
    const std::string link = dir + "/" + e->d_name;
    // readlink adds no terminator; the zeroed buffer and the byte held back keep target a valid
    // string for sscanf.
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    // Entries that are not links, such as ".", and descriptors closed since the listing are
    // skipped.
    if (n <= 0) continue;
    unsigned long inode = 0;
    // "socket:[12345]" gives 12345; files and pipes do not match.
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1) out.insert(inode);
  }
  ::closedir(d);
  return out;
}

// logTime reads the time of one log entry.
PeerWatch::Wall::time_point logTime(const platform::json::Json& entry) {
  auto t = platform::timefmt::ParseRFC3339(entry.value("time", ""));
  // An unreadable time becomes the epoch, so the entry drops out for a later since but still
  // counts with the default one, which is the epoch too.
  if (!t) return {};
  return PeerWatch::Wall::time_point(std::chrono::duration_cast<PeerWatch::Wall::duration>(
      std::chrono::seconds(t->sec) + std::chrono::nanoseconds(t->nsec)));
}

// portOf reads the port of an "ADDRESS:PORT" field (hex).
int portOf(const std::string& field) {
  auto colon = field.rfind(':');
  if (colon == std::string::npos) return -1;
  // "0100007F:0050" gives 80.
  return int(std::stoul(field.substr(colon + 1), nullptr, 16));
}

}  // namespace

std::set<int> ConnectedPorts(pid_t pid, int remote_port) {
  std::set<int> out;
  const auto inodes = socketInodes(pid);
  if (inodes.empty()) return out;
  // Both tables are needed: an IPv6 socket connected to an IPv4 address is listed in tcp6.
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string sl, local, rem, st, queues, timer, retr, uid, timeout;
      unsigned long inode = 0;
      if (!(fields >> sl >> local >> rem >> st >> queues >> timer >> retr >> uid >> timeout >>
            inode))
        continue;
      // The remote port alone would also match other clients of the same server; the inode ties
      // the row to pid.
      if (portOf(rem) == remote_port && inodes.contains(inode)) out.insert(portOf(local));
    }
  }
  return out;
}

PeerWatch::PeerWatch(std::map<std::string, pid_t> processes, int remote_port)
    : processes_(std::move(processes)), remote_port_(remote_port) {
  // Sampling once before the thread starts means connections already open are known when the
  // constructor returns.
  Sample();
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      Sample();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
}

PeerWatch::~PeerWatch() {
  stop_.store(true);
  // The thread uses the members, so it must end before they are destroyed.
  thread_.join();
}

void PeerWatch::Sample() {
  for (const auto& [name, pid] : processes_) {
    // The slow reads of /proc happen before the lock is taken, so Owner is held up only by the map
    // update.
    const auto ports = ConnectedPorts(pid, remote_port_);
    std::lock_guard lock(mu_);
    for (int p : ports) {
      auto [it, fresh] = owners_.try_emplace(p, name);
      // If port 40000 is seen first under "a" and later under "b", it becomes "?" and stays so,
      // since a later sighting of "a" differs from "?" too.
      if (!fresh && it->second != name) it->second = "?";
    }
  }
}

std::string PeerWatch::Owner(const std::string& peer) const {
  auto colon = peer.rfind(':');
  if (colon == std::string::npos) return "";
  const int port = std::atoi(peer.c_str() + colon + 1);
  std::lock_guard lock(mu_);
  auto it = owners_.find(port);
  return it == owners_.end() ? "" : it->second;
}

std::set<std::string> PeerWatch::Writers(const platform::json::Json& log, Wall::time_point since) {
  Sample();
  std::set<std::string> out;
  for (const auto& e : log)
    if (logTime(e) >= since) {
      std::string who = Owner(e.value("ip", ""));
      out.insert(who.empty() ? "?" : who);
    }
  return out;
}

std::optional<PeerWatch::Wall::time_point> PeerWatch::FirstWrite(const platform::json::Json& log,
                                                                 const std::string& who,
                                                                 Wall::time_point since) {
  Sample();
  // The minimum is kept over the whole log, so the entries need not be in time order.
  std::optional<Wall::time_point> first;
  for (const auto& e : log)
    if (auto t = logTime(e); t >= since && Owner(e.value("ip", "")) == who)
      if (!first || t < *first) first = t;
  return first;
}

// Both clocks are read together so that they stand for the same moment.
HandOver::HandOver() : steady_(std::chrono::steady_clock::now()), wall_(PeerWatch::Wall::now()) {}

double HandOver::since() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - steady_).count();
}

void HandOver::Report(const std::string& service, const std::string& cause, int ttl_ms,
                      std::optional<PeerWatch::Wall::time_point> first_write) const {
  // -1 marks a step that was not seen, as active_ and applied_ do by default; it is recorded as
  // -1000 ms, while 1.5 s becomes 1500.
  const double first =
      first_write ? std::chrono::duration<double>(*first_write - wall_).count() : -1;
  std::printf(
      "%s hand-over after %s (ttl %d ms): active after %.3f s, first device write %.3f s, new "
      "state applied %.3f s\n",
      service.c_str(), cause.c_str(), ttl_ms, active_, first, applied_);
  ::testing::Test::RecordProperty("handover_active_ms", int(active_ * 1000));
  ::testing::Test::RecordProperty("handover_first_write_ms", int(first * 1000));
  ::testing::Test::RecordProperty("handover_applied_ms", int(applied_ * 1000));
}

}  // namespace testsupport
