// Modbus round trips through panelsim against a minimal reference server.
//
// A libmodbus client on loopback writes seven registers (one display line)
// with Write Multiple Registers, one request at a time, and measures each
// round trip. The same run is made against panelsim (the real program,
// started here) and against a reference server written with libmodbus's own
// modbus_receive/modbus_reply loop in a child process. Both servers are
// separate processes, so the client competes with neither.
//
// Usage: modbus_panelsim [-seconds N] [-clients N] [-panelsim PATH]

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

// RunClients sends 7-register writes from `clients` connections for
// `seconds` and gathers every round-trip time.
Result RunClients(int port, int clients, double seconds) {
  std::vector<std::vector<double>> lat(size_t(clients));
  std::vector<size_t> errors(size_t(clients));
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  auto deadline = std::make_shared<Clock::time_point>();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
      modbus_set_error_recovery(ctx, MODBUS_ERROR_RECOVERY_NONE);
      modbus_set_response_timeout(ctx, 2, 0);
      modbus_set_slave(ctx, 247);
      if (modbus_connect(ctx) != 0) {
        errors[size_t(c)] = 1;
        modbus_free(ctx);
        return;
      }
      uint16_t v[7] = {0x4142, 0x4344, 0x4546, 0x4748, 0x494A, 0x4B4C, 0x4D4E};
      for (int i = 0; i < 2000; ++i) modbus_write_registers(ctx, 0, 7, v);  // warm-up
      while (!go) std::this_thread::yield();
      auto& mine = lat[size_t(c)];
      mine.reserve(200000);
      while (Clock::now() < *deadline) {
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
      modbus_close(ctx);
      modbus_free(ctx);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let warm-ups finish
  auto start = Clock::now();
  *deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  go = true;
  for (auto& t : threads) t.join();
  Result r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  for (size_t e : errors) r.errors += e;
  r.requests = all.size();
  if (!all.empty()) {
    std::sort(all.begin(), all.end());
    r.p50_us = all[all.size() / 2];
    r.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    r.max_us = all.back();
  }
  return r;
}

void Print(const char* name, const Result& r) {
  fmt::print("{:<26} {:>10.0f} {:>10.1f} {:>10.1f} {:>10.1f} {:>8}\n", name,
             double(r.requests) / r.seconds, r.p50_us, r.p99_us, r.max_us, r.errors);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  int clients = 1;
  std::string panelsim = testsupport::BinaryPath("panelsim");
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "-seconds") seconds = std::stod(argv[i + 1]);
    if (k == "-clients") clients = std::stoi(argv[i + 1]);
    if (k == "-panelsim") panelsim = argv[i + 1];
  }
  ::signal(SIGPIPE, SIG_IGN);

  int modbus_port = testsupport::FreePort();
  int http_port = testsupport::FreePort();
  testsupport::Process sim(panelsim, {"-modbus-port", std::to_string(modbus_port), "-http-port",
                                      std::to_string(http_port)});
  if (!testsupport::WaitForPort(modbus_port)) {
    fmt::print(stderr, "panelsim did not start: {}\n", sim.Output());
    return 1;
  }
  ReferenceServer ref;

  fmt::print("Write Multiple Registers, 7 registers, unit 247, {} client(s), {}s each, loopback\n",
             clients, seconds);
  fmt::print("{:<26} {:>10} {:>10} {:>10} {:>10} {:>8}\n", "server", "req/s", "p50 us", "p99 us",
             "max us", "errors");
  Result reference = RunClients(ref.Port(), clients, seconds);
  Print("libmodbus receive/reply", reference);
  Result ours = RunClients(modbus_port, clients, seconds);
  Print("panelsim", ours);
  fmt::print("panelsim / reference throughput: {:.2f}\n",
             reference.requests ? double(ours.requests) / ours.seconds /
                                      (double(reference.requests) / reference.seconds)
                                : 0.0);
  fmt::print(
      "reproduce: cmake --preset release && cmake --build --preset release --target "
      "panelsim modbus_panelsim && build/release/bench/modbus_panelsim -seconds {} "
      "-clients {}\n",
      seconds, clients);
  sim.Signal(SIGTERM);
  sim.Wait();
  return 0;
}
