// slotd at warehouse scale: N slotsim controllers of 100 units each, each on
// a loopback address of its own (127.0.x.y), polled by one slotd with a full
// poll every second. For N = 10 and N = 100 it prints side by side:
//  - CPU per 1,000 unit reads of slotd (from its own CPU time and its
//    "modbus_requests_total" read count over a window), and of a bare loop
//    of the same reads with the Modbus client in this process;
//  - the cores slotd uses for the work;
//  - press-to-event latency (a click on a slotsim to the frame on
//    /ws/events), p50 and p99;
//  - slotd's resident memory and threads.
//
// Reproduce:
//   cmake --preset release && cmake --build --preset release
//       --target bench_slotd_scale slotd slotsim
//   build/release/bench/bench_slotd_scale [window_seconds] [presses] [counts...]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/slotd_bench_support.hpp"
#include "platform/modbus_client.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/support.hpp"
#include "tests/support/ws_client.hpp"

namespace {

using slotd_bench::Clock;
using slotd_bench::Millis;
using slotd_bench::Percentile;
constexpr int kUnits = 100;

// The i-th controller's loopback address: 127.0.1.1, 127.0.1.2, ...
std::string AddressOf(int i) { return fmt::format("127.0.{}.{}", 1 + i / 200, 1 + i % 200); }

bool Accepts(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

bool WaitAccepts(const std::string& host, int port) {
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < end) {
    if (Accepts(host, port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Sim: one slotsim listening on its own loopback address.
struct Sim {
  std::string host;
  int modbus_port = 0;
  int http_port = 0;
  std::unique_ptr<testsupport::Process> proc;
};

std::vector<Sim> StartSims(int n) {
  std::vector<Sim> sims(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    Sim& s = sims[size_t(i)];
    s.host = AddressOf(i);
    s.modbus_port = testsupport::FreePort();
    s.http_port = testsupport::FreePort();
    // Two free ports taken before either is bound may be the same one.
    while (s.http_port == s.modbus_port) s.http_port = testsupport::FreePort();
    s.proc = std::make_unique<testsupport::Process>(
        testsupport::BinaryPath("slotsim"),
        std::vector<std::string>{"-host", s.host, "-modbus-port", std::to_string(s.modbus_port),
                                 "-http-port", std::to_string(s.http_port), "-units",
                                 fmt::format("1-{}", kUnits)});
  }
  for (auto& s : sims)
    if (!WaitAccepts(s.host, s.modbus_port) || !WaitAccepts(s.host, s.http_port)) {
      std::fprintf(stderr, "slotsim on %s did not start:\n%s\n", s.host.c_str(),
                   s.proc->Output().c_str());
      std::exit(1);
    }
  return sims;
}

// StartSlotd: the built service polling every sim, a full poll every
// second and the lit units four times a second.
std::unique_ptr<slotd_bench::Slotd> StartSlotd(const std::string& redis_url,
                                               const std::vector<Sim>& sims) {
  std::string ctls;
  for (const auto& s : sims)
    ctls += fmt::format(R"({}{{"ip":"{}","port":{},"start_id":1,"end_id":{}}})",
                        ctls.empty() ? "" : ",", s.host, s.modbus_port, kUnits);
  return std::make_unique<slotd_bench::Slotd>(
      redis_url, "[" + ctls + "]",
      R"("poll_interval_ms":250,"full_poll_interval_ms":1000,"active_first_polling":true)");
}

// A line of /proc/<pid>/status ("VmRSS", "Threads").
std::string StatusField(int pid, const std::string& name) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with(name + ":")) {
      auto v = line.substr(name.size() + 1);
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    }
  return "?";
}

// Reads: the sum of slotd's modbus_requests_total for reads.
double Reads(const slotd_bench::Slotd& slotd) {
  const std::string text = slotd_bench::Call("GET", slotd.URL("/metrics"));
  std::istringstream in(text);
  std::string line;
  double sum = 0;
  while (std::getline(in, line))
    if (line.starts_with("modbus_requests_total{") &&
        line.find(R"(operation="read")") != std::string::npos)
      sum += std::stod(line.substr(line.rfind(' ') + 1));
  return sum;
}

double ThreadCPU() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// BareReads: the CPU milliseconds per 1,000 reads of a loop that reads every
// unit of every sim with the Modbus client, one connection per sim.
double BareReads(const std::vector<Sim>& sims, int rounds) {
  std::vector<std::unique_ptr<platform::modbus::Client>> clients;
  for (const auto& s : sims) {
    platform::modbus::ClientOptions o;
    o.host = s.host;
    o.port = s.modbus_port;
    clients.push_back(std::make_unique<platform::modbus::Client>(o));
    if (auto r = clients.back()->Connect(); !r) {
      std::fprintf(stderr, "modbus connect %s: %s\n", s.host.c_str(), r.error().Message().c_str());
      std::exit(1);
    }
  }
  const double t0 = ThreadCPU();
  int64_t reads = 0;
  for (int r = 0; r < rounds; ++r)
    for (auto& c : clients)
      for (int u = 1; u <= kUnits; ++u) {
        if (c->ReadHoldingRegisters(uint8_t(u), 0, 7)) ++reads;
      }
  return (ThreadCPU() - t0) * 1000.0 / double(reads) * 1000.0;
}

struct Figures {
  int n = 0;
  double cores = 0;
  double reads_per_sec = 0;
  double slotd_ms_per_1k = 0;
  double bare_ms_per_1k = 0;
  double p50 = 0, p99 = 0;
  std::string rss, threads;
};

Figures Measure(const testsupport::RedisServer& redis, int n, int window_s, int presses) {
  Figures f;
  f.n = n;
  auto sims = StartSims(n);
  auto started = StartSlotd(redis.URL(), sims);
  const slotd_bench::Slotd& slotd = *started;
  testsupport::WsClient ws;
  if (!ws.Connect(slotd.Port(), "/ws/events")) {
    std::fprintf(stderr, "ws connect failed\n");
    std::exit(1);
  }
  // Warm up: connections open, every unit has a record.
  std::this_thread::sleep_for(std::chrono::seconds(3));

  const double cpu0 = slotd_bench::ProcessCPU(slotd.Pid());
  const double reads0 = Reads(slotd);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(window_s));
  const double cpu = slotd_bench::ProcessCPU(slotd.Pid()) - cpu0;
  const double reads = Reads(slotd) - reads0;
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  f.cores = cpu / secs;
  f.reads_per_sec = reads / secs;
  f.slotd_ms_per_1k = reads > 0 ? cpu * 1000.0 / reads * 1000.0 : 0;
  f.rss = StatusField(slotd.Pid(), "VmRSS");
  f.threads = StatusField(slotd.Pid(), "Threads");

  std::mt19937 rng(7);
  std::vector<double> lat;
  while (ws.Receive(std::chrono::milliseconds(0))) {
  }
  for (int i = 0; i < presses; ++i) {
    const auto& s = sims[rng() % sims.size()];
    const int unit = 1 + int(rng() % kUnits);
    const auto start = Clock::now();
    slotd_bench::Post(fmt::format("http://{}:{}/api/units/{}/click", s.host, s.http_port, unit),
                      R"({"button":"arrows"})");
    if (!ws.Receive(std::chrono::seconds(5))) {
      std::fprintf(stderr, "no frame for press %d\n", i);
      std::exit(1);
    }
    lat.push_back(Millis(Clock::now() - start));
  }
  f.p50 = Percentile(lat, 0.5);
  f.p99 = Percentile(lat, 0.99);
  f.bare_ms_per_1k = BareReads(sims, 3);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int window = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const int presses = argc > 2 ? std::max(1, std::atoi(argv[2])) : 30;
  std::vector<int> counts;
  for (int i = 3; i < argc; ++i) counts.push_back(std::max(1, std::atoi(argv[i])));
  if (counts.empty()) counts = {10, 100};
  testsupport::RedisServer redis;
  std::vector<Figures> all;
  for (int n : counts) {
    redis.FlushAll();
    all.push_back(Measure(redis, n, window, presses));
  }
  std::printf(
      "slotd polling N slotsim controllers of %d units (full poll every second), %d s window, "
      "%d presses\n",
      kUnits, window, presses);
  std::printf("%5s %10s %8s %16s %16s %7s %9s %9s %12s %8s\n", "N", "reads/s", "cores",
              "slotd ms/1k rd", "bare ms/1k rd", "ratio", "p50 ms", "p99 ms", "RSS", "threads");
  for (const auto& f : all)
    std::printf("%5d %10.0f %8.3f %16.2f %16.2f %7.2f %9.1f %9.1f %12s %8s\n", f.n, f.reads_per_sec,
                f.cores, f.slotd_ms_per_1k, f.bare_ms_per_1k, f.slotd_ms_per_1k / f.bare_ms_per_1k,
                f.p50, f.p99, f.rss.c_str(), f.threads.c_str());
  std::printf("reproduce: build/release/bench/bench_slotd_scale %d %d", window, presses);
  for (int n : counts) std::printf(" %d", n);
  std::printf("\n");
  return 0;
}
