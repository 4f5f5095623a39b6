/*
 * Runs a redis-server child process and talks to it in one-line exchanges, each on a fresh socket.
 * Both constructors pick a port and call Start, which spawns the child and polls it with PING
 * until it answers. pid_ is above zero while a child is held, and Start, Stop, Kill, Pause and
 * Resume depend on it; Exited reaps the child and resets it, so Stop and Kill both finish there.
 * The port, directory and setup outlive a stop, which lets a later Start bring the server back at
 * the same address.
 */
#include "tests/support/redis_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

// One short exchange over a fresh socket, bounded by `limit`.
std::string Exchange(int port, const std::string& line, std::chrono::milliseconds limit) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  timeval tv{};
  tv.tv_sec = limit.count() / 1000;
  // 1500 ms becomes 1 s and 500000 us; tv_usec must stay below one million.
  tv.tv_usec = (limit.count() % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string msg = line + "\r\n";
    if (::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) == ssize_t(msg.size())) {
      char c = 0;
      // Reading byte by byte ends exactly at the first line, so "+PONG\r\n" gives "+PONG" and a
      // bulk reply gives just its length line. A time-out or close ends the loop with what has
      // come so far.
      while (::recv(fd, &c, 1, 0) == 1) {
        if (c == '\n') break;
        if (c != '\r') out.push_back(c);
      }
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

std::string RedisServer::BinaryPath() {
  if (const char* path = std::getenv("PATH")) {
    std::stringstream ss(path);
    std::string dir;
    while (std::getline(ss, dir, ':')) {
      // An empty PATH entry means the current directory to a shell; it is passed over here.
      if (dir.empty()) continue;
      auto p = std::filesystem::path(dir) / "redis-server";
      if (::access(p.c_str(), X_OK) == 0) return p.string();
    }
  }
  return "/usr/bin/redis-server";
}

RedisServer::RedisServer() : port_(FreePort()) { Start(); }

RedisServer::RedisServer(Setup setup) : setup_(std::move(setup)), port_(FreePort()) { Start(); }

RedisServer::~RedisServer() { Kill(); }

std::string RedisServer::URL() const { return "redis://127.0.0.1:" + std::to_string(port_) + "/0"; }

bool RedisServer::Exited(std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    // ECHILD means there is no such child left to wait for, which counts as gone.
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      pid_ = -1;
      return true;
    }
    // The deadline is tested after waitpid, so a wait of zero still makes one check.
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void RedisServer::Kill() {
  // The guard is essential: kill with -1 signals every process the user may signal, and with 0 the
  // caller's own process group.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::kill(pid_, SIGCONT);
  Exited(std::chrono::seconds(10));
}

void RedisServer::Start() {
  if (pid_ > 0) return;
  const std::string bin = BinaryPath();
  const std::string log = dir_.File("redis.log");
  std::vector<std::string> args = {bin};
  if (!setup_.sentinel_config.empty()) {
    // A sentinel rewrites its configuration file as it learns.
    const std::string conf = dir_.File("sentinel.conf");
    // Written on the first start only, so a restarted sentinel keeps what it has learned.
    if (!std::filesystem::exists(conf)) WriteFile(conf, setup_.sentinel_config);
    args.insert(args.end(), {conf, "--sentinel"});
  }
  args.insert(args.end(),
              {"--port", std::to_string(port_), "--bind", "127.0.0.1", "--save", "", "--appendonly",
               "no", "--daemonize", "no", "--dir", dir_.Path().string(), "--logfile", log});
  args.insert(args.end(), setup_.args.begin(), setup_.args.end());
  std::vector<char*> argv;
  // The pointers refer into args, which must not change from here on. The array is built before
  // the child exists because allocating after a fork can deadlock if another thread held the
  // allocator's lock.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The port was free a moment ago; another process may take it meanwhile,
  // so a server that exits at once is tried again (on the same port, which
  // restart tests rely on).
  std::string last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    pid_t pid = SpawnChild([&] {
      // Hold none of the test program's sockets (a client connection
      // inherited here would survive the client's close).
      int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      ::close_range(3, ~0U, 0);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    });
    if (pid < 0) throw std::runtime_error("fork failed");
    pid_ = pid;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < until) {
      // A child that has already exited, for instance because the port was taken, ends this
      // attempt at once instead of using up the 15 seconds.
      if (Exited(std::chrono::milliseconds(0))) break;
      if (Command("PING") == "+PONG") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Does nothing if the child has exited; one that is alive but silent must go before the next
    // attempt can bind the port.
    Kill();
    last = ReadFile(log);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  throw std::runtime_error("redis-server did not start on port " + std::to_string(port_) + ": " +
                           last);
}

// The SIGCONT after SIGTERM is for a server frozen by Pause, which would not act on SIGTERM until
// continued and would always run into the SIGKILL.
void RedisServer::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::kill(pid_, SIGCONT);
  if (!Exited(std::chrono::seconds(5))) Kill();
}

void RedisServer::Pause() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void RedisServer::Resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

void RedisServer::FlushAll() {
  std::string r = Command("FLUSHALL");
  // Throwing here keeps a test from running on data left by an earlier one; a failed exchange
  // gives an empty reply and lands here too.
  if (r != "+OK") throw std::runtime_error("redis FLUSHALL failed: " + r);
}

std::string RedisServer::Command(const std::string& inline_cmd) const {
  return Exchange(port_, inline_cmd, std::chrono::seconds(5));
}

RedisServer& SharedRedis() {
  // Initialisation of a local static is thread-safe, and if the constructor throws, the next call
  // tries again.
  static RedisServer server;
  return server;
}

}  // namespace testsupport
