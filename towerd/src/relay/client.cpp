#include "towerd/src/relay/client.hpp"

#include <fmt/format.h>

#include "foundation/instance.hpp"

namespace towerd::relay {

namespace http = platform::http;

std::string Client::SwitchURL(const std::string& addr, int64_t output, bool on) {
  return fmt::format("http://{}/protect/rb{}{}.cgi", addr, output, on ? "n" : "f");
}

std::string Client::PingURL(const std::string& addr) { return fmt::format("http://{}/", addr); }

Expected<void> Client::SetOutput(const Context& ctx, Connection& conn, int64_t output, bool on,
                                 const std::string& user, const std::string& pass, bool* answered) {
  if (answered) *answered = false;
  // The fence is checked before every switch, not only when the board's
  // job starts: a job switches many outputs, and one that began while this
  // instance was active, then stalled (the process frozen, the board slow),
  // switches nothing more once another instance may hold the lease.
  if (!foundation::Fence()) return std::unexpected(foundation::FencedError());
  std::string where = fmt::format("relay {} output {}", conn.Addr(), output);
  http::ClientRequest req;
  req.url = SwitchURL(conn.Addr(), output, on);
  // A board without credentials gets no Authorization header at all.
  if (!user.empty() || !pass.empty()) req.basic_auth = std::make_pair(user, pass);
  req.timeout = timeout_;
  req.max_body = 64 * 1024;
  if (auto v = http::ValidateURL(req.url); !v) {
    failed();
    return platform::Wrap(where, v.error());
  }
  auto res = conn.Session().Do(ctx, req);
  if (!res) {
    failed();
    return platform::Wrap(where, res.error());
  }
  if (answered) *answered = true;
  if (res->status != 200) {
    failed();
    return platform::Fail(fmt::format("{}: status {}", where, res->status));
  }
  return {};
}

Expected<std::chrono::nanoseconds> Client::Probe(const Context& ctx, Connection& conn) {
  return ping(ctx, conn.Addr(), &conn.Session());
}

Expected<std::chrono::nanoseconds> Client::Ping(const Context& ctx, const std::string& addr) {
  return ping(ctx, addr, nullptr);
}

Expected<std::chrono::nanoseconds> Client::ping(const Context& ctx, const std::string& addr,
                                                http::Session* session) {
  auto start = std::chrono::steady_clock::now();
  http::ClientRequest req;
  req.url = PingURL(addr);
  req.timeout = timeout_;
  req.max_body = 64 * 1024;
  if (auto v = http::ValidateURL(req.url); !v) {
    failed();
    return std::unexpected(v.error());
  }
  auto res = session ? session->Do(ctx, req) : http::Do(ctx, req);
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

platform::Expected<std::unique_ptr<foundation::device::Connection>> Driver::Connect(
    const platform::Context&, const std::string& key, const std::any&) {
  // HTTP dials on the first request; a board that does not answer fails
  // that request within its time limit.
  return std::make_unique<Connection>(key);
}

platform::Expected<void> Driver::Probe(const platform::Context& ctx,
                                       foundation::device::Connection& c) {
  auto r = client_.Probe(ctx, static_cast<Connection&>(c));
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace towerd::relay
