/*
 * Starts, runs and reports the background scan jobs. A start call puts a shared record into a
 * table under mu_, hands the work to tasks_ and returns the job's identifier without waiting for
 * the scan. The task fills the record under the record's own mutex and ends in finished, which
 * frees the slot for the next scan and drops the oldest finished jobs. Pollers look the record up
 * by identifier and get a copy, which ToJson can turn into JSON.
 */
#include "paneld/src/scanner/scanner.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <random>
#include <thread>

#include "platform/ip_range.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/tcp_probe.hpp"

namespace paneld::scanner {

namespace log = platform::log;
using platform::Context;
using platform::json::Json;

namespace {

constexpr std::chrono::seconds kProbeTimeout{2};

// Eight random bytes become 16 hex digits; the 02 in the format keeps leading zeros, so byte 0a
// gives "0a" and the length is fixed. std::random_device steps in when OpenSSL cannot deliver.
std::string generateID() {
  unsigned char b[8];
  if (RAND_bytes(b, sizeof b) != 1) {
    std::random_device rd;
    for (auto& c : b) c = static_cast<unsigned char>(rd());
  }
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

bool probeHost(const std::string& ip, int64_t port) {
  return bool(platform::ProbeTCP(ip, int(port), kProbeTimeout));
}

// runWorkers runs fn on n threads (the caller's included) and waits.
void runWorkers(size_t n, const std::function<void()>& fn) {
  std::vector<std::thread> threads;
  // The count starts at 1 because the caller is a worker itself; with n of 0 or 1 fn still runs
  // once, on the caller.
  for (size_t i = 1; i < n; ++i) threads.emplace_back(fn);
  fn();
  for (auto& t : threads) t.join();
}

}  // namespace

// The whole message is compared, so the error must arrive as the start calls made it: with a
// prefix added it would no longer match.
bool IsScanRunning(const platform::Error& e) {
  return e.Message() == kScanRunning || e.Message() == kARPScanRunning;
}

Json ToJson(const ScanJob& j) {
  Json out = Json::object();
  out["job_id"] = j.id;
  out["status"] = j.status;
  out["cidr"] = j.cidr;
  out["total_ips"] = j.total;
  out["scanned"] = j.scanned;
  // A TCP job without hits has no "found" key at all, whereas the ARP form below always carries
  // the array, even when empty.
  if (!j.found.empty()) {
    Json found = Json::array();
    for (const auto& r : j.found)
      found.push_back(Json{{"ip", r.ip}, {"port", r.port}, {"is_display", true}});
    out["found"] = std::move(found);
  }
  if (!j.error.empty()) out["error"] = j.error;
  return out;
}

Json ToJson(const ARPScanJob& j) {
  Json out = Json::object();
  out["job_id"] = j.id;
  out["status"] = j.status;
  Json found = Json::array();
  for (const auto& r : j.found)
    found.push_back(Json{{"mac", r.mac}, {"ip", r.ip}, {"managed", r.managed}});
  out["found"] = std::move(found);
  if (!j.error.empty()) out["error"] = j.error;
  return out;
}

Scanner::Scanner(Options opts) : opts_(std::move(opts)) {
  // Only callbacks left unset get a default; the scans then call both without checking them.
  if (!opts_.probe) opts_.probe = probeHost;
  if (!opts_.subnets) opts_.subnets = LocalSubnets;
}

// The tasks capture this, so they must have ended before any member is destroyed.
Scanner::~Scanner() { tasks_.Stop(); }

Expected<std::string> Scanner::StartScan(const std::string& cidr, int64_t port,
                                         const std::set<std::string>& known) {
  auto range = platform::IPRange::Parse(cidr);
  if (!range) return platform::Wrap(fmt::format("invalid CIDR \"{}\"", cidr), range.error());
  auto count = range->HostCount();
  if (count && *count == 0)
    return platform::Fail(fmt::format("CIDR \"{}\" contains no usable host addresses", cidr));
  // A range without a count is refused as too large, and the test order keeps *count from being
  // read then. The limit itself is allowed: by default 65536 addresses pass and 65537 do not.
  if (!count || *count > opts_.max_addresses)
    return platform::Fail(
        fmt::format("CIDR \"{}\" contains more than {} host addresses", cidr, opts_.max_addresses));
  // The record is filled in before it enters the table, so no other thread can see it yet and its
  // mutex is not needed.
  auto st = std::make_shared<ScanState>();
  st->job.id = generateID();
  st->job.status = "running";
  st->job.cidr = cidr;
  st->job.total = int64_t(*count);
  {
    // The test of the flag, its setting and the insert share one exclusive lock, so of two
    // simultaneous calls only one starts a scan.
    std::unique_lock lock(mu_);
    if (tcp_running_) return platform::Fail(kScanRunning);
    tcp_running_ = true;
    scans_[st->job.id] = st;
  }
  tasks_.Go(
      [this, st, cidr, port, known](const Context& ctx) { runScan(ctx, st, cidr, port, known); });
  return st->job.id;
}

// mu_ is held only for the lookup. The shared pointer then keeps the record alive even if finished
// drops it from the table in the meantime.
std::optional<ScanJob> Scanner::GetJob(const std::string& id) const {
  std::shared_ptr<ScanState> st;
  {
    std::shared_lock lock(mu_);
    auto it = scans_.find(id);
    if (it == scans_.end()) return std::nullopt;
    st = it->second;
  }
  std::lock_guard lock(st->mu);
  ScanJob copy = st->job;
  // During the scan only the atomic counter moves and job.scanned stays 0, so a running job takes
  // its progress from the counter.
  if (copy.status == "running") copy.scanned = st->scanned.load();
  return copy;
}

void Scanner::runScan(const Context& ctx, std::shared_ptr<ScanState> st, std::string cidr,
                      int64_t port, std::set<std::string> known) {
  auto range = platform::IPRange::Parse(cidr);  // checked by StartScan
  log::Info("scan started", {{"cidr", cidr}, {"ips", st->job.total}, {"port", port}});
  auto walker = range->Walk();
  std::mutex walk_mu;  // guards walker
  auto addFound = [&](const std::string& ip) {
    std::lock_guard lock(st->mu);
    st->job.found.push_back({ip, port});
  };
  // Each worker takes the next address when it is free, so at most
  // probe_parallel probes are in flight and the range is never listed.
  runWorkers(opts_.probe_parallel, [&] {
    while (!ctx.Done()) {
      std::optional<std::string> ip;
      {
        std::lock_guard lock(walk_mu);
        ip = walker.Next();
      }
      if (!ip) return;
      // A known address skips the probe through the short circuit. Hits are stored in the order in
      // which the workers get them, which need not be address order.
      if (known.count(*ip) || opts_.probe(*ip, port)) addFound(*ip);
      st->scanned.fetch_add(1);
    }
  });
  size_t found = 0;
  {
    std::lock_guard lock(st->mu);
    // The final count goes into the record together with the new status, because GetJob stops
    // reading the counter once the job is no longer "running".
    st->job.scanned = st->scanned.load();
    st->job.status = "completed";
    found = st->job.found.size();
  }
  finished(finished_scans_, st->job.id, true);
  log::Info("scan completed", {{"cidr", cidr}, {"found", int64_t(found)}});
}

// Call this once per job, with the job's own mutex released, since it takes mu_. Only finished
// jobs enter the list, so a running one cannot be dropped. With keep_finished at 100, the 101st
// finished job pushes out the first, from both the list and its table.
void Scanner::finished(std::deque<std::string>& list, const std::string& id, bool tcp) {
  std::unique_lock lock(mu_);
  if (tcp)
    tcp_running_ = false;
  else
    arp_running_ = false;
  list.push_back(id);
  while (list.size() > opts_.keep_finished) {
    if (tcp)
      scans_.erase(list.front());
    else
      arp_scans_.erase(list.front());
    list.pop_front();
  }
}

Expected<std::string> Scanner::StartARPScan(const std::set<std::string>& known) {
  auto st = std::make_shared<ARPScanState>();
  st->job.id = generateID();
  st->job.status = "running";
  {
    // One sweep at a time: each holds sweep_parallel threads.
    std::unique_lock lock(mu_);
    if (arp_running_) return platform::Fail(kARPScanRunning);
    arp_running_ = true;
    arp_scans_[st->job.id] = st;
  }
  tasks_.Go([this, st, known](const Context& ctx) { runARPScan(ctx, st, known); });
  return st->job.id;
}

std::optional<ARPScanJob> Scanner::GetARPJob(const std::string& id) const {
  std::shared_ptr<ARPScanState> st;
  {
    std::shared_lock lock(mu_);
    auto it = arp_scans_.find(id);
    if (it == arp_scans_.end()) return std::nullopt;
    st = it->second;
  }
  std::lock_guard lock(st->mu);
  // The copy is made before the lock is released, so the caller gets a consistent record.
  return st->job;
}

}  // namespace paneld::scanner
