#include "towerd/src/relay/client.hpp"

#include <fmt/format.h>

#include "platform/http_client.hpp"

namespace towerd::relay {

namespace http = platform::http;

std::string Client::SwitchURL(const std::string& addr, int64_t output, bool on) {
  return fmt::format("http://{}/protect/rb{}{}.cgi", addr, output, on ? "n" : "f");
}

std::string Client::PingURL(const std::string& addr) { return fmt::format("http://{}/", addr); }

struct Client::Board {
  std::mutex mu;
  http::Session session;  // used under mu
};

std::shared_ptr<Client::Board> Client::board(const std::string& addr) {
  std::lock_guard lock(mu_);
  auto& b = boards_[addr];
  if (!b) b = std::make_shared<Board>();
  return b;
}

Expected<void> Client::SetOutput(const Context& ctx, const std::string& addr, int64_t output,
                                 bool on, const std::string& user, const std::string& pass) {
  auto b = board(addr);
  std::lock_guard hold(b->mu);
  std::string where = fmt::format("relay {} output {}", addr, output);
  http::ClientRequest req;
  req.url = SwitchURL(addr, output, on);
  req.basic_auth = std::make_pair(user, pass);
  req.timeout = timeout_;
  req.max_body = 64 * 1024;
  if (auto v = http::ValidateURL(req.url); !v) {
    failed();
    return platform::Wrap(where, v.error());
  }
  auto res = b->session.Do(ctx, req);
  if (!res) {
    failed();
    return platform::Wrap(where, res.error());
  }
  if (res->status != 200) {
    failed();
    return platform::Fail(fmt::format("{}: status {}", where, res->status));
  }
  return {};
}

Expected<std::chrono::nanoseconds> Client::Ping(const Context& ctx, const std::string& addr) {
  auto start = std::chrono::steady_clock::now();
  http::ClientRequest req;
  req.url = PingURL(addr);
  req.timeout = timeout_;
  req.max_body = 64 * 1024;
  if (auto v = http::ValidateURL(req.url); !v) {
    failed();
    return std::unexpected(v.error());
  }
  auto res = http::Do(ctx, req);
  if (!res) {
    failed();
    return std::unexpected(res.error());
  }
  // The client hands back the whole answer at once; the body of a probe is
  // a few bytes, so the time to the end of it stands for the headers' time.
  auto elapsed = std::chrono::steady_clock::now() - start;
  if (res->status >= 500) {
    failed();
    return platform::Fail(fmt::format("relay {}: ping status {}", addr, res->status));
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
}

}  // namespace towerd::relay
