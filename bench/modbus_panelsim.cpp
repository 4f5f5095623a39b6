// Modbus round trips through panelsim against a minimal reference server.
//
// A libmodbus client on loopback writes seven registers (one display line)
// with Write Multiple Registers, one request at a time, and measures each
// round trip. The same run is made against panelsim (the real program,
// started here) and against a reference server written with libmodbus's own
// modbus_receive/modbus_reply loop in a child process. Both servers are
// separate processes, so the client competes with neither.
//
// Beside throughput and latency it prints the processor time per request of
// the server and of the clients, and how idle the machine was: on a machine
// whose processors are all busy, round trips per second follow the total
// processor time a request costs, on both sides of the connection.
//
// Usage: modbus_panelsim [-seconds N] [-clients N] [-rounds N] [-panelsim PATH]

#include <arpa/inet.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tests/support/support.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Result {
  double cpu_seconds = 0;         // server process CPU time (user + system)
  double client_cpu_seconds = 0;  // the clients' (this process's) CPU time
  double idle_seconds = 0;        // idle processor time of the whole machine
  size_t requests = 0;
  size_t errors = 0;
  double seconds = 0;
  double p50_us = 0, p99_us = 0, max_us = 0;
};

// ReferenceServer forks a child that serves holding registers with the
// library's receive/reply loop, one connection at a time per child thread.
class ReferenceServer {
 public:
  ReferenceServer() {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", 0);
    listen_fd_ = modbus_tcp_listen(ctx, 16);
    if (listen_fd_ < 0) throw std::runtime_error("reference listen failed");
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    modbus_free(ctx);
    pid_ = ::fork();
    if (pid_ == 0) {
      Serve();
      ::_exit(0);
    }
    ::close(listen_fd_);
  }
  ~ReferenceServer() {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }

 private:
  void Serve() {
    modbus_mapping_t* map = modbus_mapping_new(0, 0, 65535, 0);
    for (;;) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      std::thread([fd, map] {
        modbus_t* ctx = modbus_new_tcp("127.0.0.1", 0);
        modbus_set_socket(ctx, fd);
        uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        for (;;) {
          int rc = modbus_receive(ctx, query);
          if (rc > 0) {
            modbus_reply(ctx, query, rc, map);
          } else if (rc == -1) {
            break;
          }
        }
        modbus_close(ctx);
        modbus_free(ctx);
      }).detach();
    }
  }
  int listen_fd_ = -1;
  int port_ = 0;
  pid_t pid_ = -1;
};

// CpuSeconds is the user plus system time a process has used so far,
// threads that ended included.
double CpuSeconds(pid_t pid) {
  FILE* f = std::fopen(fmt::format("/proc/{}/stat", pid).c_str(), "r");
  if (!f) return 0;
  char buf[2048] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string st(buf, n);
  // Fields after the command name (which may hold spaces) start at ") ".
  auto pos = st.rfind(") ");
  if (pos == std::string::npos) return 0;
  std::vector<std::string> fields;
  size_t i = pos + 2;
  while (i < st.size()) {
    size_t j = st.find(' ', i);
    if (j == std::string::npos) j = st.size();
    fields.push_back(st.substr(i, j - i));
    i = j + 1;
  }
  if (fields.size() < 13) return 0;
  // utime and stime are fields 14 and 15 of the whole line.
  double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  return ticks / double(::sysconf(_SC_CLK_TCK));
}

// IdleSeconds is the idle time of every processor of the machine so far.
double IdleSeconds() {
  FILE* f = std::fopen("/proc/stat", "r");
  if (!f) return 0;
  unsigned long long user = 0, nice = 0, sys = 0, idle = 0;
  int n = std::fscanf(f, "cpu %llu %llu %llu %llu", &user, &nice, &sys, &idle);
  std::fclose(f);
  if (n != 4) return 0;
  return double(idle) / double(::sysconf(_SC_CLK_TCK));
}

// RunClients sends 7-register writes from `clients` connections for
// `seconds` and appends every round-trip time (microseconds) to lat.
void RunClients(int port, pid_t server, int clients, double seconds, std::vector<double>& lat,
                Result& r) {
  std::vector<std::vector<double>> per(static_cast<size_t>(clients));
  std::vector<size_t> errors(static_cast<size_t>(clients));
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  Clock::time_point deadline{};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
      modbus_set_error_recovery(ctx, MODBUS_ERROR_RECOVERY_NONE);
      modbus_set_response_timeout(ctx, 2, 0);
      modbus_set_slave(ctx, 247);
      uint16_t v[7] = {0x4142, 0x4344, 0x4546, 0x4748, 0x494A, 0x4B4C, 0x4D4E};
      bool ok = modbus_connect(ctx) == 0;
      for (int i = 0; ok && i < 500; ++i) modbus_write_registers(ctx, 0, 7, v);  // warm-up
      ++ready;
      while (!go) std::this_thread::yield();
      auto& mine = per[size_t(c)];
      while (ok && Clock::now() < deadline) {
        v[0]++;
        auto t0 = Clock::now();
        int rc = modbus_write_registers(ctx, 0, 7, v);
        auto t1 = Clock::now();
        if (rc != 7) {
          ++errors[size_t(c)];
          continue;
        }
        mine.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
      if (!ok) errors[size_t(c)] = 1;
      modbus_close(ctx);
      modbus_free(ctx);
    });
  }
  while (ready < clients) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  double cpu0 = CpuSeconds(server), client0 = CpuSeconds(::getpid()), idle0 = IdleSeconds();
  auto start = Clock::now();
  deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  go = true;
  for (auto& t : threads) t.join();
  r.seconds += std::chrono::duration<double>(Clock::now() - start).count();
  r.cpu_seconds += CpuSeconds(server) - cpu0;
  r.client_cpu_seconds += CpuSeconds(::getpid()) - client0;
  r.idle_seconds += IdleSeconds() - idle0;
  for (auto& l : per) lat.insert(lat.end(), l.begin(), l.end());
  for (size_t e : errors) r.errors += e;
}

void Summarise(std::vector<double>& all, Result& r) {
  r.requests = all.size();
  if (all.empty()) return;
  std::sort(all.begin(), all.end());
  r.p50_us = all[all.size() / 2];
  r.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  r.max_us = all.back();
}

void Print(const char* name, const Result& r) {
  double per = r.requests ? 1e6 / double(r.requests) : 0;
  fmt::print("{:<26} {:>10.0f} {:>10.1f} {:>10.1f} {:>10.1f} {:>12.1f} {:>12.1f} {:>8.0f} {:>8}\n",
             name, double(r.requests) / r.seconds, r.p50_us, r.p99_us, r.max_us,
             r.cpu_seconds * per, r.client_cpu_seconds * per,
             r.seconds > 0 ? 100 * r.idle_seconds / r.seconds : 0, r.errors);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 6;
  int clients = 1;
  int rounds = 6;
  std::string panelsim = testsupport::BinaryPath("panelsim");
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "-seconds") seconds = std::stod(argv[i + 1]);
    if (k == "-clients") clients = std::stoi(argv[i + 1]);
    if (k == "-rounds") rounds = std::max(1, std::stoi(argv[i + 1]));
    if (k == "-panelsim") panelsim = argv[i + 1];
  }
  ::signal(SIGPIPE, SIG_IGN);

  int modbus_port = testsupport::FreePort();
  int http_port = testsupport::FreePort();
  testsupport::Process sim(
      panelsim, {"-modbus-host", "127.0.0.1", "-modbus-port", std::to_string(modbus_port),
                 "-http-host", "127.0.0.1", "-http-port", std::to_string(http_port)});
  if (!testsupport::WaitForPort(modbus_port)) {
    fmt::print(stderr, "panelsim did not start: {}\n", sim.Output());
    return 1;
  }
  ReferenceServer ref;

  fmt::print(
      "Write Multiple Registers, 7 registers, unit 247, {} client(s), {}s per server in {} "
      "alternating rounds, loopback\n",
      clients, seconds, rounds);
  fmt::print("{:<26} {:>10} {:>10} {:>10} {:>10} {:>12} {:>12} {:>8} {:>8}\n", "server", "req/s",
             "p50 us", "p99 us", "max us", "cpu us/req", "client us/req", "idle %", "errors");
  // Rounds alternate the order (ABBA) so that drifting load on the machine
  // falls on both servers alike.
  Result reference, ours;
  std::vector<double> ref_lat, our_lat;
  double slice = seconds / rounds;
  for (int i = 0; i < rounds; ++i) {
    if (i % 2 == 0) {
      RunClients(ref.Port(), ref.Pid(), clients, slice, ref_lat, reference);
      RunClients(modbus_port, sim.Pid(), clients, slice, our_lat, ours);
    } else {
      RunClients(modbus_port, sim.Pid(), clients, slice, our_lat, ours);
      RunClients(ref.Port(), ref.Pid(), clients, slice, ref_lat, reference);
    }
  }
  Summarise(ref_lat, reference);
  Summarise(our_lat, ours);
  Print("libmodbus receive/reply", reference);
  Print("panelsim", ours);
  fmt::print("panelsim / reference throughput: {:.2f}\n",
             reference.requests ? double(ours.requests) / ours.seconds /
                                      (double(reference.requests) / reference.seconds)
                                : 0.0);
  fmt::print(
      "reproduce: cmake --preset release && cmake --build --preset release --target "
      "panelsim modbus_panelsim && build/release/bench/modbus_panelsim -seconds {} "
      "-clients {} -rounds {}\n",
      seconds, clients, rounds);
  sim.Signal(SIGTERM);
  sim.Wait();
  return 0;
}
