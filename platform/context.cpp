/*
 * Builds a tree of cancellation states: a stop request travels from parent to child through stop
 * callbacks, while a deadline is copied down at creation and compared with the clock when asked. A
 * passing deadline therefore requests no stop, so stop tokens do not show it. For signals, the
 * handler writes a byte to a pipe and a watcher thread reads it and cancels the root;
 * StopSignalHandling ends that thread through the same pipe.
 */
#include "platform/context.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

namespace platform {

Error ErrnoError(std::string_view context, int err) {
  std::string m(context);
  m += ": ";
  m += std::strerror(err);
  return Error(std::move(m), err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kOther);
}

// link is declared after src and parent, so it is destroyed before them. Its destructor waits for
// a callback running on another thread, which keeps the raw pointer in that callback valid.
struct Context::State {
  std::stop_source src;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;
  std::optional<std::stop_callback<std::function<void()>>> link;
  mutable std::mutex mu;
  mutable std::condition_variable_any cv;
};

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  s->parent = parent.s_;
  s->deadline = parent.s_->deadline;
  State* raw = s.get();
  // A shared pointer here would make the state own itself through link and never be freed. If the
  // parent is already stopped, the callback runs at once and the child starts out cancelled.
  s->link.emplace(parent.s_->src.get_token(),
                  std::function<void()>([raw] { raw->src.request_stop(); }));
  return Context(std::move(s));
}

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  Context c = WithCancel(parent);
  // A child can only shorten the inherited deadline: with 2 s left on the parent, asking for 5 s
  // still leaves 2 s.
  if (!c.s_->deadline || deadline < *c.s_->deadline) c.s_->deadline = deadline;
  return c;
}

Context Context::WithTimeout(const Context& parent, Duration d) {
  return WithDeadline(parent, Clock::now() + d);
}

void Context::Cancel() const { s_->src.request_stop(); }

bool Context::Done() const {
  if (s_->src.stop_requested()) return true;
  return s_->deadline && Clock::now() >= *s_->deadline;
}

std::optional<Error> Context::Err() const {
  if (s_->src.stop_requested()) return Error("context canceled", ErrorKind::kCanceled);
  if (s_->deadline && Clock::now() >= *s_->deadline)
    return Error("context deadline exceeded", ErrorKind::kDeadline);
  return std::nullopt;
}

std::optional<Clock::time_point> Context::Deadline() const { return s_->deadline; }

Duration Context::Remaining(Duration fallback) const {
  if (!s_->deadline) return fallback;
  auto left = *s_->deadline - Clock::now();
  return std::max(Duration::zero(), std::chrono::duration_cast<Duration>(left));
}

std::stop_token Context::StopToken() const { return s_->src.get_token(); }

bool Context::WaitFor(Duration d) const {
  auto until = Clock::now() + d;
  bool limited = s_->deadline && *s_->deadline < until;
  if (limited) until = *s_->deadline;
  std::unique_lock lock(s_->mu);
  auto tok = s_->src.get_token();
  // The predicate stays false so that a spurious wakeup cannot end the wait early.
  bool stopped = s_->cv.wait_until(lock, tok, until, [] { return false; });
  (void)stopped;
  if (tok.stop_requested()) return false;
  // Reaching a deadline that cut the wait short counts as the context ending: d of 5 s with 2 s
  // left returns false after 2 s.
  return !limited;
}

void Context::Wait() const {
  while (WaitFor(std::chrono::hours(24))) {
  }
}

std::unique_ptr<Context::Callback> Context::OnDone(std::function<void()> fn) const {
  return std::make_unique<Callback>(s_->src.get_token(), std::move(fn));
}

namespace {
int g_pipe[2] = {-1, -1};
std::thread g_watcher;
std::atomic<bool> g_installed{false};

// write is async-signal-safe; request_stop runs arbitrary callbacks and is not, so it is left to
// the watcher.
void OnSignal(int) {
  char b = 's';
  [[maybe_unused]] auto n = ::write(g_pipe[1], &b, 1);
}
}  // namespace

void CancelOnSignals(const Context& root) {
  if (g_installed.exchange(true)) return;
  if (::pipe(g_pipe) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  g_watcher = std::thread([root] {
    for (;;) {
      char b = 0;
      auto n = ::read(g_pipe[0], &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == 'q') return;
      root.Cancel();
    }
  });
}

void StopSignalHandling() {
  if (!g_installed.exchange(false)) return;
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  char b = 'q';
  [[maybe_unused]] auto n = ::write(g_pipe[1], &b, 1);
  // The watcher reads the pipe until it sees 'q', so it is joined before the descriptors close.
  if (g_watcher.joinable()) g_watcher.join();
  ::close(g_pipe[0]);
  ::close(g_pipe[1]);
}

}  // namespace platform
