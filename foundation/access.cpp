/*
 * Decides whether a request may use a route and turns a refusal into an HTTP answer. Check takes
 * the bearer token from the header, asks failures_ for a turn under the caller's address and only
 * then looks the digest up; CheckTicket does the same for a ticket that IssueTicket stored
 * earlier. An unknown credential is reported back to failures_, which is what later makes Admit
 * hold the address back. Tickets have a mutex of their own, separate from the lock inside
 * failures_.
 */
#include "foundation/access.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cctype>

#include "platform/log.hpp"
#include "platform/metrics.hpp"

namespace foundation::access {

namespace {

using Clock = FailureBook::Clock;

// Refused requests by reason; the reason is one of a fixed set, so no label
// ever carries what a caller sent.
platform::metrics::CounterVec& Refusals() {
  // The function-local static registers the counter once, even when several threads get here
  // first.
  static auto& c = platform::metrics::Registry::Default().NewCounterVec(
      "api_auth_failures_total", "API requests refused for missing or bad credentials", {"reason"});
  return c;
}

std::string_view ReasonOf(Verdict::Kind k) {
  switch (k) {
    case Verdict::Kind::kMissing:
      return "missing_token";
    case Verdict::Kind::kUnknown:
      return "unknown_token";
    case Verdict::Kind::kForbidden:
      return "forbidden";
    case Verdict::Kind::kThrottled:
      return "throttled";
    case Verdict::Kind::kAllow:
      break;
  }
  return "allowed";
}

// The bytes pass through a Digest only to reuse Hex: 32 bytes become 64 digits. Tokens and tickets
// both come from here.
Expected<std::string> RandomHex() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return platform::Fail("random source failed");
  Digest d;
  std::copy(std::begin(bytes), std::end(bytes), d.begin());
  return Hex(d);
}

Verdict Of(Verdict::Kind kind) {
  Verdict v;
  v.kind = kind;
  return v;
}

Verdict Throttled() {
  Verdict v = Of(Verdict::Kind::kThrottled);
  v.retry_after = FailureBook::kDelay;
  return v;
}

}  // namespace

Expected<std::string> NewToken() { return RandomHex(); }

// The result is a view into h, so the caller must keep the header string alive while using it. "
// Bearer  abc " gives "abc".
std::string_view BearerToken(std::string_view h) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
  };
  h = trim(h);
  constexpr std::string_view kScheme = "bearer";
  // A bare "Bearer" has 6 characters and stops at the size test, which also keeps the index in
  // range; "bearerabc" stops because position 6 is not a space.
  if (h.size() <= kScheme.size() || !std::isspace(static_cast<unsigned char>(h[kScheme.size()])))
    return {};
  for (size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(h[i])) != kScheme[i]) return {};
  return trim(h.substr(kScheme.size()));
}

std::string CallerAddress(std::string_view remote) {
  if (!remote.empty() && remote.front() == '[') {
    auto close = remote.find(']');
    // For "[::1]:80" the bracket is at 4, so 3 characters from position 1 give "::1". Without a
    // closing bracket, npos as the count takes the rest.
    return std::string(remote.substr(1, close == std::string_view::npos ? close : close - 1));
  }
  auto colon = remote.rfind(':');
  // More than one colon without brackets means a bare IPv6 address; cutting at the last colon
  // would lose its final group.
  if (colon == std::string_view::npos || remote.find(':') != colon) return std::string(remote);
  return std::string(remote.substr(0, colon));
}

Guard::Guard(Settings settings, api::ErrorKey key) : settings_(std::move(settings)), key_(key) {
  // Called for its side effect: the counter is registered before the first refusal.
  Refusals();
}

const Token* Guard::Find(std::string_view presented) const {
  const Digest d = Sha256(presented);
  const Token* found = nullptr;
  // Every entry is compared, so the time taken does not tell which one (or
  // whether any) matched.
  for (const Token& t : settings_.tokens) {
    bool same = CRYPTO_memcmp(d.data(), t.sha256.data(), d.size()) == 0;
    // Keeps the first match but does not leave the loop.
    if (same && !found) found = &t;
  }
  return found;
}

Verdict Guard::Check(const platform::http::Request& req, Role need, bool may_wait) {
  if (!Enabled() || need == Role::kOpen) return {};
  // Held in a local because presented points into it until Find has run.
  const std::string header = req.headers.Get("Authorization");
  std::string_view presented = BearerToken(header);
  // A request without a token is not an attempt at guessing: it neither takes a turn nor counts as
  // a failure.
  if (presented.empty()) return Of(Verdict::Kind::kMissing);
  const std::string addr = CallerAddress(req.remote_addr);
  auto turn = failures_.Admit(addr, Clock::now(), may_wait);
  if (!turn) return Throttled();
  // A zero turn skips the sleep. If the sleep reports false, the token is never looked at.
  if (*turn > Clock::duration::zero() && !platform::SleepFor(req.ctx, *turn)) return Throttled();
  const Token* t = Find(presented);
  if (!t) {
    // The clock is read again because the sleep above may have lasted seconds.
    failures_.Fail(addr, Clock::now());
    return Of(Verdict::Kind::kUnknown);
  }
  Verdict v = Of(Verdict::Kind::kAllow);
  // Filled in before the role test, so a forbidden verdict still carries the token's name for the
  // log line in Refuse. The test relies on Role's enumerators running from least to most powerful.
  v.granted = t->role;
  v.token_name = t->name;
  if (t->role < need) v.kind = Verdict::Kind::kForbidden;
  return v;
}

Verdict Guard::CheckTicket(const platform::http::Request& req, std::string_view ticket, Role need) {
  if (!Enabled() || need == Role::kOpen) return {};
  const std::string addr = CallerAddress(req.remote_addr);
  if (!failures_.Admit(addr, Clock::now(), false)) return Throttled();
  const std::string key = Hex(Sha256(ticket));
  std::optional<Ticket> found;
  {
    // Lookup and erase share one lock, so of two upgrades with the same ticket just one can find
    // it. An expired ticket is erased as well but leaves found empty, and so counts as a failure
    // below.
    std::lock_guard lock(tickets_mu_);
    auto it = tickets_.find(key);
    if (it != tickets_.end()) {
      if (it->second.expires > Clock::now()) found = it->second;
      tickets_.erase(it);
    }
  }
  if (!found) {
    failures_.Fail(addr, Clock::now());
    return Of(Verdict::Kind::kUnknown);
  }
  Verdict v = Of(Verdict::Kind::kAllow);
  v.granted = found->role;
  if (found->role < need) v.kind = Verdict::Kind::kForbidden;
  return v;
}

Expected<std::string> Guard::IssueTicket(Role role) {
  auto ticket = RandomHex();
  if (!ticket) return ticket;
  const auto now = Clock::now();
  std::lock_guard lock(tickets_mu_);
  constexpr size_t kMaxTickets = 4096;
  // Expired tickets are swept only when the map is full, which is why CheckTicket tests the expiry
  // itself. If 4096 are still valid after the sweep, the request fails rather than pushing out a
  // live one.
  if (tickets_.size() >= kMaxTickets)
    std::erase_if(tickets_, [now](const auto& kv) { return kv.second.expires <= now; });
  if (tickets_.size() >= kMaxTickets) return platform::Fail("too many open tickets");
  // Only the digest is kept; the ticket itself exists just in the returned string.
  tickets_[Hex(Sha256(*ticket))] = Ticket{role, now + kTicketLifetime};
  return ticket;
}

void Guard::Refuse(const platform::http::Request& req, const Verdict& v, Role need,
                   platform::http::Response& res) const {
  const std::string_view reason = ReasonOf(v.kind);
  Refusals().With({std::string(reason)}).Inc();
  platform::log::Warn("access denied", {{"remote", CallerAddress(req.remote_addr)},
                                        {"method", req.method},
                                        {"path", req.path},
                                        {"reason", reason},
                                        {"token", v.token_name},
                                        {"role_needed", RoleName(need)}});
  switch (v.kind) {
    case Verdict::Kind::kMissing:
      // HTTP requires a 401 to name the accepted scheme in this header.
      res.headers.Set("WWW-Authenticate", "Bearer");
      api::WriteError(res, 401, "authentication required", key_);
      return;
    case Verdict::Kind::kUnknown:
      res.headers.Set("WWW-Authenticate", "Bearer");
      api::WriteError(res, 401, "invalid token", key_);
      return;
    case Verdict::Kind::kForbidden:
      api::WriteError(res, 403, fmt::format("role {} required", RoleName(need)), key_);
      return;
    case Verdict::Kind::kThrottled:
      res.headers.Set("Retry-After", std::to_string(v.retry_after.count()));
      api::WriteError(res, 429, "too many failed attempts, try again later", key_);
      return;
    case Verdict::Kind::kAllow:
      return;
  }
}

}  // namespace foundation::access
