#include "tests/support/support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "lightctl-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

namespace {

// Test ports come from below the kernel's ephemeral range (32768 and up on
// Linux), so no outgoing connection is ever given one of them, and each port
// handed out is leased to this process by a record lock on one byte of a
// shared file: test programs running side by side never get the same number,
// and the lease ends by itself when the process exits.
constexpr int kFirstTestPort = 20000;
constexpr int kTestPorts = 12000;

int leaseFile() {
  static const int fd = [] {
    auto path = fs::temp_directory_path() / "lightctl-test-ports.lock";
    int f = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (f < 0) throw std::runtime_error("open " + path.string() + " failed");
    return f;
  }();
  return fd;
}

bool lease(int port) {
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  l.l_start = port;
  l.l_len = 1;
  return ::fcntl(leaseFile(), F_SETLK, &l) == 0;
}

// bindable: nothing holds the port on any address (a bind to the wildcard
// address fails when any listener or bound socket uses it).
bool bindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(uint16_t(port));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int FreePort() {
  // Within the process a counter walks the window, so one process never
  // hands out a port twice; the lease keeps other processes off it.
  static std::mutex mu;
  static int next = int((uint32_t(::getpid()) * 2654435761u) % kTestPorts);
  std::lock_guard lock(mu);
  for (int attempt = 0; attempt < kTestPorts; ++attempt) {
    int port = kFirstTestPort + next;
    next = (next + 1) % kTestPorts;
    if (lease(port) && bindable(port)) return port;
  }
  throw std::runtime_error("no free port");
}

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

bool WaitForPort(int port, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string BinaryPath(const std::string& program) {
  return std::string(PROJECT_BINARY_DIR) + "/" + program + "/" + program;
}

// Programs are started from one thread that lives as long as the test
// process, and each asks the kernel to kill it when that thread ends: a test
// process that dies (a sanitizer abort, a time-out kill) takes its programs
// with it instead of leaving them running. The kernel ties this to the
// thread that forked, so forking from a short-lived test thread would kill
// the program when that thread returns.
pid_t SpawnChild(const std::function<void()>& in_child) {
  struct Spawner {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::packaged_task<pid_t()>> jobs;
  };
  static Spawner* const spawner = [] {
    auto* s = new Spawner;  // never freed: the thread outlives every test
    std::thread([s] {
      for (;;) {
        std::unique_lock lock(s->mu);
        s->cv.wait(lock, [s] { return !s->jobs.empty(); });
        auto job = std::move(s->jobs.front());
        s->jobs.pop_front();
        lock.unlock();
        job();
      }
    }).detach();
    return s;
  }();
  const pid_t parent = ::getpid();
  std::packaged_task<pid_t()> job([&in_child, parent] {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);  // the parent is already gone
      in_child();
    }
    return pid;
  });
  auto pid = job.get_future();
  {
    std::lock_guard lock(spawner->mu);
    spawner->jobs.push_back(std::move(job));
  }
  spawner->cv.notify_one();
  return pid.get();
}

Process::Process(const std::string& path, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, bool clear_env_vars) {
  static std::atomic<int> seq{0};
  log_path_ = (fs::temp_directory_path() / ("lightctl-proc-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(seq++) + ".log"))
                  .string();
  // Everything the child needs is made here: between fork and exec the
  // child may only make system calls, since another thread of this process
  // may have held the allocator's or the environment's lock when it forked.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    const std::string_view kv(*e);
    const std::string_view name = kv.substr(0, kv.find('='));
    bool drop = env.contains(std::string(name));
    if (clear_env_vars)
      for (std::string_view v :
           {"APP_CONFIG", "REDIS_URL", "API_HOST", "API_PORT", "DEBUG", "LOG_LEVEL", "TELEMETRY",
            "TELEMETRY_URL", "TELEMETRY_STATE_FILE", "DRIFT_FIX_DISABLED", "PTL_ACTIVE_FIRST"})
        drop = drop || name == v;
    if (!drop) env_strings.emplace_back(kv);
  }
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const char* log_path = log_path_.c_str();
  pid_ = SpawnChild([&] {
    int fd = ::open(log_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
    }
    ::close_range(3, ~0U, 0);  // hold none of the test's sockets
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  });
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

Process::~Process() {
  if (!exited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  std::error_code ec;
  fs::remove(log_path_, ec);
}

void Process::Signal(int sig) {
  if (!exited_) ::kill(pid_, sig);
}

int Process::Wait(std::chrono::milliseconds limit) {
  if (exited_) return status_;
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

bool Process::Running() {
  if (exited_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    exited_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

std::string Process::Output() const { return ReadFile(log_path_); }

}  // namespace testsupport
