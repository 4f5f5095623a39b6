#pragma once
// Internal to the Redis client: one blocking hiredis connection with
// deadline-bounded writes and reads. Any transport failure or time-out marks
// the connection broken; a broken connection is never reused. Only the
// platform's Redis sources include this header.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/redis.hpp"

struct redisContext;

namespace platform::redis::detail {

class Conn {
 public:
  // Dial connects within min(dial_timeout, ctx, limit), then authenticates and
  // selects the database within min(command_timeout, ctx, limit). With
  // sentinels in the options it first asks them for the master and checks
  // that the server it reaches says it is one.
  static Expected<std::unique_ptr<Conn>> Dial(const Options& opts, const Context& ctx,
                                              std::optional<Clock::time_point> limit = {});
  // MasterOf asks the sentinels in turn for the address ("host:port") of
  // the master they watch.
  static Expected<std::pair<std::string, int>> MasterOf(
      const Options& opts, const Context& ctx, std::optional<Clock::time_point> limit = {});
  // Peer: the "host:port" this connection was dialled to.
  const std::string& Peer() const { return peer_; }
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int Fd() const;
  bool Broken() const { return broken_; }

  // Append queues one command (binary-safe) in the output buffer.
  Expected<void> Append(const std::vector<std::string>& args);
  // Flush writes the output buffer before the deadline.
  Expected<void> Flush(Clock::time_point deadline);
  // Read returns the next reply, waiting for it until the deadline.
  Expected<Reply> Read(Clock::time_point deadline);
  // TryRead parses a reply from bytes already received, without I/O.
  Expected<std::optional<Reply>> TryRead();
  // Fill performs one read from the socket; call it when poll() reports input.
  Expected<void> Fill();
  // Idle reports whether a pooled connection still looks usable: nothing to
  // read (a closed peer makes the socket readable) and no error.
  bool Idle() const;
  // KeepAlive turns on TCP keep-alive probes, so a long-silent connection
  // to a vanished host ends instead of waiting forever.
  void KeepAlive();
  // Abort shuts the socket down so a blocked read or write returns at once;
  // safe to call from another thread while the owner is blocked.
  void Abort() const;

 private:
  explicit Conn(redisContext* c) : c_(c) {}
  Expected<void> SetTimeout(Clock::time_point deadline);
  Error Transport(bool io_timeout);

  redisContext* c_;
  std::string peer_;
  bool broken_ = false;
  // The socket's send and receive time-outs as last set (negative: not
  // known), so a stream of commands does not set them again for each.
  std::chrono::steady_clock::duration timeout_set_{-1};
};

// Address is "host:port" as used in dial errors.
std::string Address(const Options& opts);

// Within prefixes a cause with a context, dropping the cause's own "redis: "
// ("redis: auth" + "redis: i/o timeout" -> "redis: auth: i/o timeout").
Error Within(std::string_view context, const Error& cause);

// CallError turns a transport error observed during a call into the error
// the caller sees: the context's own error when it ended meanwhile.
Error CallError(const Error& e, const Context& ctx);

}  // namespace platform::redis::detail
