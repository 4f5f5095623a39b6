// The ARP scan: sweep the local subnets so that the kernel learns the
// hardware addresses of their hosts, then read the kernel's ARP table.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "paneld/src/scanner/scanner.hpp"
#include "platform/ip_range.hpp"
#include "platform/log.hpp"

namespace paneld::scanner {

namespace log = platform::log;
using platform::Context;

namespace {

// The hardware address prefix of the displays' Ethernet controller.
constexpr std::string_view kWiznetPrefix = "00:08:dc";

// touchHost sends one empty datagram to port 1 of ip: enough for the
// kernel to resolve the host's hardware address; nothing is awaited.
void touchHost(const std::string& ip) {
  // The socket is non-blocking, and a failure at any step just ends the call: most addresses of a
  // subnet may have no host, so the sweep has no use for an error.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(1);
  if (inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) return;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  // On a UDP socket connect sends nothing and only fixes the peer; the datagram from send is what
  // makes the kernel look the neighbour up.
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0)
    (void)send(fd, "", 0, MSG_DONTWAIT | MSG_NOSIGNAL);
  close(fd);
}

std::string lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF, which a plain char can hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

Expected<std::vector<ARPEntry>> ReadARPTable(const std::string& path) {
  std::ifstream in(path);
  if (!in) return platform::Fail(platform::ErrnoError("open " + path, errno));
  std::vector<ARPEntry> out;
  std::string line;
  bool heading = true;
  while (std::getline(in, line)) {
    if (heading) {
      heading = false;
      continue;
    }
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    if (f.size() < 4 || f[3] == "00:00:00:00:00:00") continue;
    out.push_back({f[0], f[3]});
  }
  // getline ends the loop on a read error as well as at the end of the file; bad() tells them
  // apart, so a table cut short is not returned as a whole one.
  if (in.bad()) return platform::Fail(platform::ErrnoError("read " + path, errno));
  return out;
}

Expected<std::vector<std::string>> LocalSubnets() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return platform::Fail(platform::ErrnoError("getifaddrs", errno));
  std::vector<std::string> out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // getifaddrs may list an interface without an address or netmask, so both pointers are checked
    // before the family is read.
    if (!a->ifa_addr || !a->ifa_netmask || a->ifa_addr->sa_family != AF_INET) continue;
    if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
    uint32_t mask = ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
    auto r = platform::IPRange::Parse(fmt::format("{}/{}", buf, std::popcount(mask)));
    if (!r) continue;
    std::string net = r->Network();
    // Two interfaces, or two addresses of one interface, can lie in the same subnet; it is listed
    // once so that it is swept once.
    if (std::find(out.begin(), out.end(), net) == out.end()) out.push_back(net);
  }
  freeifaddrs(list);
  return out;
}

// The workers share one walker and each takes the next address when it is free. The caller is a
// worker too, so sweep_parallel - 1 threads are started, and a setting of 0 or 1 leaves the caller
// alone. All threads are joined before the return because they use locals of this call by
// reference.
void Scanner::pingSweep(const Context& ctx, const std::string& cidr) {
  auto range = platform::IPRange::Parse(cidr);
  if (!range) return;
  auto walker = range->Walk();
  std::mutex walk_mu;
  std::vector<std::thread> threads;
  auto work = [&] {
    while (!ctx.Done()) {
      std::optional<std::string> ip;
      {
        // The lock covers only the step of the walker, so the sends themselves run in parallel.
        std::lock_guard lock(walk_mu);
        ip = walker.Next();
      }
      if (!ip) return;
      touchHost(*ip);
    }
  };
  for (size_t i = 1; i < opts_.sweep_parallel; ++i) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
}

// The sweep is best effort: when the subnets cannot be listed, or none is left to sweep, the table
// is still read and yields the hosts the kernel already knows. Only an unreadable table makes the
// job fail. Each way out calls finished, without which arp_running_ would stay set and refuse
// later scans.
void Scanner::runARPScan(const Context& ctx, std::shared_ptr<ARPScanState> st,
                         std::set<std::string> known) {
  log::Info("arp scan started");
  std::vector<std::string> subnets;
  if (auto r = opts_.subnets(); !r)
    log::Warn("arp scan: failed to list interfaces", {{"error", r.error()}});
  else
    subnets = std::move(*r);
  if (subnets.empty()) log::Warn("arp scan: no local subnets found");
  for (const auto& cidr : subnets) {
    if (ctx.Done()) break;
    auto range = platform::IPRange::Parse(cidr);
    if (!range || !range->IsV4()) continue;
    // With the default limit of 16, a /16 has 16 host bits and is swept, while a /15 has 17 and is
    // skipped.
    if (range->HostBits() > opts_.max_sweep_host_bits) {
      log::Warn("arp scan: subnet too large, skipped",
                {{"cidr", cidr}, {"max_prefix", int64_t(32 - opts_.max_sweep_host_bits)}});
      continue;
    }
    log::Info("arp scan: sweeping subnet", {{"cidr", cidr}});
    pingSweep(ctx, cidr);
  }
  auto table = ReadARPTable(opts_.arp_table);
  if (!table) {
    {
      // Status and error change under one lock, so a poll cannot see "failed" without its reason.
      // The lock ends before finished takes mu_, as mu_ may not be taken after a job's mutex.
      std::lock_guard lock(st->mu);
      st->job.status = "failed";
      st->job.error = table.error().Message();
    }
    log::Error("arp scan: failed to read ARP table", {{"error", table.error()}});
    finished(finished_arp_, st->job.id, false);
    return;
  }
  std::vector<ARPResult> found;
  // The prefix constant is lower case, so the address is lowered for the comparison only; the
  // result keeps the table's spelling. An entry is managed when its IP was in the set given at the
  // start of the scan.
  for (const auto& e : *table)
    if (lower(e.mac).starts_with(kWiznetPrefix))
      found.push_back({e.mac, e.ip, known.count(e.ip) > 0});
  // The count is taken here because found is moved into the job before the log line needs it.
  const int64_t n = int64_t(found.size());
  {
    std::lock_guard lock(st->mu);
    st->job.found = std::move(found);
    st->job.status = "completed";
  }
  finished(finished_arp_, st->job.id, false);
  log::Info("arp scan completed", {{"wiznet_devices", n}});
}

}  // namespace paneld::scanner
