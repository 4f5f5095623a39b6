#pragma once
// Scanner holds the network discovery jobs: TCP scans of an address range
// (hosts that accept a connection on the display port) and ARP scans of the
// machine's own subnets (hosts whose network card carries the hardware
// prefix of the displays' Ethernet chip). Jobs run in the background and are
// polled by their identifier.
//
// Bounds: a TCP range holds at most max_addresses host addresses and is
// walked address by address, never listed in memory; one TCP scan and one ARP
// scan run at a time; the newest keep_finished finished jobs of each kind stay readable
// (running jobs always do). The ARP sweep leaves out subnets wider than a /16.
//
// Locks: mu_ guards both job tables, the finished lists and the running flags;
// each job's own mutex guards its record, taken after mu_ when both are held.
// The scanned counter of a TCP job is atomic so that polling never waits for
// a probe. The destructor stops every running job and waits for it.

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/json_fwd.hpp"
#include "platform/task_set.hpp"

namespace paneld::scanner {

using platform::Expected;

struct ScanResult {
  std::string ip;
  int64_t port = 0;
};

struct ScanJob {
  std::string id;
  std::string status;  // "running", then "completed"
  std::string cidr;
  int64_t total = 0;
  int64_t scanned = 0;
  std::vector<ScanResult> found;
  std::string error;
};

struct ARPResult {
  std::string mac;
  std::string ip;
  bool managed = false;
};

struct ARPScanJob {
  std::string id;
  std::string status;  // "running", then "completed" or "failed"
  std::vector<ARPResult> found;
  std::string error;
};

platform::json::Json ToJson(const ScanJob& j);
platform::json::Json ToJson(const ARPScanJob& j);

// ARPEntry is one line of the kernel's ARP table.
struct ARPEntry {
  std::string ip;
  std::string mac;
};
// ReadARPTable reads a table in the layout of /proc/net/arp: a heading line,
// then IP first and hardware address fourth; incomplete entries (all-zero
// hardware address) are left out.
Expected<std::vector<ARPEntry>> ReadARPTable(const std::string& path);
// LocalSubnets lists the IPv4 subnets ("192.168.1.0/24") of the interfaces
// that are up and not loopback.
Expected<std::vector<std::string>> LocalSubnets();

struct Options {
  // Probe tells whether ip:port accepts a TCP connection (default: a
  // connection attempt limited to 2 s).
  std::function<bool(const std::string& ip, int64_t port)> probe;
  // Subnets lists the subnets the ARP scan sweeps (default: LocalSubnets).
  std::function<Expected<std::vector<std::string>>()> subnets;
  std::string arp_table = "/proc/net/arp";
  uint64_t max_addresses = 65536;
  size_t keep_finished = 100;
  size_t probe_parallel = 32;
  size_t sweep_parallel = 64;
  int max_sweep_host_bits = 16;
};

// The errors StartScan and StartARPScan give while another scan of the same
// kind runs; IsScanRunning tells either.
inline constexpr const char* kScanRunning = "a network scan is already running";
inline constexpr const char* kARPScanRunning = "an ARP scan is already running";
bool IsScanRunning(const platform::Error& e);

class Scanner {
 public:
  explicit Scanner(Options opts = {});
  ~Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // StartScan starts a TCP scan of cidr on port; known addresses are listed
  // as found without a probe. Errors: "invalid CIDR %q: %w", "CIDR %q
  // contains no usable host addresses", "CIDR %q contains more than %d host
  // addresses", kScanRunning.
  Expected<std::string> StartScan(const std::string& cidr, int64_t port,
                                  const std::set<std::string>& known);
  std::optional<ScanJob> GetJob(const std::string& id) const;

  // StartARPScan starts a sweep of the subnets and a read of the ARP table.
  // Error: kARPScanRunning.
  Expected<std::string> StartARPScan(const std::set<std::string>& known);
  std::optional<ARPScanJob> GetARPJob(const std::string& id) const;

 private:
  struct ScanState {
    mutable std::mutex mu;
    ScanJob job;
    std::atomic<int64_t> scanned{0};
  };
  struct ARPScanState {
    mutable std::mutex mu;
    ARPScanJob job;
  };

  void runScan(const platform::Context& ctx, std::shared_ptr<ScanState> st, std::string range,
               int64_t port, std::set<std::string> known);
  void runARPScan(const platform::Context& ctx, std::shared_ptr<ARPScanState> st,
                  std::set<std::string> known);
  void pingSweep(const platform::Context& ctx, const std::string& cidr);
  void finished(std::deque<std::string>& list, const std::string& id, bool tcp);

  Options opts_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<ScanState>> scans_;
  std::map<std::string, std::shared_ptr<ARPScanState>> arp_scans_;
  std::deque<std::string> finished_scans_, finished_arp_;
  bool tcp_running_ = false;
  bool arp_running_ = false;
  platform::TaskSet tasks_;  // last: stopped first, before the tables go
};

}  // namespace paneld::scanner
