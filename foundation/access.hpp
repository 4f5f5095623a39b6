#pragma once
// Access control shared by the services: the token table, the roles, the
// check every protected route runs and the book of failed attempts.
//
// Only SHA-256 digests of the tokens are configured; a presented token is
// hashed and compared with every configured digest in constant time. With no
// token configured the guard is off and every route is open, as before.
// Nothing here logs, answers or counts a token: log lines carry the caller's
// address, the route and, for a refused role, the token's configured name.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/access_backoff.hpp"
#include "foundation/access_settings.hpp"
#include "foundation/api.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"

namespace foundation::access {

using platform::Expected;

// NewToken makes a fresh random token (32 bytes from the cryptographic
// generator, as 64 hex digits); an error when the generator fails.
Expected<std::string> NewToken();

// Verdict of one request against a route's role.
struct Verdict {
  enum class Kind { kAllow, kMissing, kUnknown, kForbidden, kThrottled };
  Kind kind = Kind::kAllow;
  Role granted = Role::kOpen;           // the token's role when one was known
  std::string token_name;               // the configured name, never the token
  std::chrono::seconds retry_after{0};  // kThrottled
};

// Guard: one per router. Holds the token table, the failure book and the
// short-lived WebSocket tickets; thread-safe.
class Guard {
 public:
  Guard(Settings settings, api::ErrorKey key);

  bool Enabled() const { return settings_.Enabled(); }
  const Settings& Config() const { return settings_; }
  api::ErrorKey Key() const { return key_; }

  // Check decides whether req may use a route that needs `need`. A caller
  // held back by the failure book waits for its turn here when may_wait (a
  // worker thread) and the wait is short; otherwise it is answered at once
  // as throttled.
  Verdict Check(const platform::http::Request& req, Role need, bool may_wait);
  // CheckTicket admits a WebSocket upgrade that carries a ticket in its
  // query instead of a token: the ticket is spent whatever the outcome.
  Verdict CheckTicket(const platform::http::Request& req, std::string_view ticket, Role need);
  // Refuse writes the answer for a verdict other than kAllow with the
  // service's error body, logs the attempt and counts it.
  void Refuse(const platform::http::Request& req, const Verdict& v, Role need,
              platform::http::Response& res) const;

  // IssueTicket hands out a single-use ticket valid for kTicketLifetime that
  // carries the given role.
  Expected<std::string> IssueTicket(Role role);
  static constexpr std::chrono::seconds kTicketLifetime{30};

  FailureBook& Failures() { return failures_; }

 private:
  // Find: the token whose digest matches, compared with every entry.
  const Token* Find(std::string_view presented) const;

  Settings settings_;
  api::ErrorKey key_;
  FailureBook failures_;

  struct Ticket {
    Role role;
    std::chrono::steady_clock::time_point expires;
  };
  std::mutex tickets_mu_;
  std::unordered_map<std::string, Ticket> tickets_;  // by hex digest of the ticket
};

// BearerToken: the token of an "Authorization: Bearer <token>" header, or
// empty.
std::string_view BearerToken(std::string_view authorization);

// CallerAddress: the address part of a remote "host:port" ("[v6]:port").
std::string CallerAddress(std::string_view remote);

}  // namespace foundation::access
