#pragma once
// Redis client over hiredis. A small pool of blocking connections serves
// commands (one connection belongs to one caller at a time); every call has a
// time limit (the context's deadline or the client's default, whichever is
// sooner); a connection that failed is dropped and the next call dials anew,
// so the client recovers by itself after Redis restarts. Publish/subscribe
// uses a dedicated connection per subscription.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"

namespace platform::redis {

struct Options {
  std::string host = "127.0.0.1";
  int port = 6379;
  std::string user;
  std::string password;
  int db = 0;
  std::chrono::milliseconds dial_timeout{std::chrono::seconds(5)};
  // Default limit of one command when the context has no sooner deadline.
  std::chrono::milliseconds command_timeout{std::chrono::seconds(5)};
  size_t max_idle = 16;  // idle connections kept in the pool
  // With sentinels, host and port are found by asking them for the master
  // of `master_name`, at every dial and whenever the master may have moved.
  std::vector<std::pair<std::string, int>> sentinels;
  std::string master_name;
};

// ParseURL reads "redis://[user:pass@]host[:port][/db]" and
// "redis-sentinel://[user:pass@]host1[:port1],host2[:port2],.../MASTER[/db]"
// (the sentinels' default port is 26379; the credentials are the master's).
// "rediss" is rejected with an error, "unix" is not supported. Errors read
// like "invalid redis URL scheme: http".
Expected<Options> ParseURL(std::string_view url);

struct Reply {
  enum class Type { kNil, kString, kStatus, kInteger, kArray, kError, kDouble };
  Type type = Type::kNil;
  std::string str;  // string, status, error, double text
  int64_t integer = 0;
  std::vector<Reply> elements;

  bool IsNil() const { return type == Type::kNil; }
};

struct StreamEntry {
  std::string id;
  std::vector<std::pair<std::string, std::string>> fields;
};

struct Message {
  std::string pattern;  // set for pattern subscriptions
  std::string channel;
  std::string payload;
};

class Client;

// Pipeline: commands queued and sent in one round trip on one connection.
class Pipeline {
 public:
  explicit Pipeline(Client& c) : client_(c) {}
  Pipeline& Add(std::vector<std::string> args);
  size_t Size() const { return cmds_.size(); }
  // Exec sends everything; the outer error is a transport failure, error
  // replies of single commands come back as Reply::Type::kError.
  Expected<std::vector<Reply>> Exec(const Context& ctx);

 private:
  Client& client_;
  std::vector<std::vector<std::string>> cmds_;
};

// Subscription owns one connection in subscribe mode. Receive waits with
// poll() on the socket (a hiredis read time-out would kill the connection).
class Subscription {
 public:
  virtual ~Subscription() = default;
  // Receive returns the next message; on timeout an error of kind kDeadline;
  // when ctx ends, its error. A broken connection returns an error and the
  // subscription tries to resubscribe on the next call.
  virtual Expected<Message> Receive(const Context& ctx, std::chrono::milliseconds timeout) = 0;
  virtual void Close() = 0;
};

class Client {
 public:
  explicit Client(Options opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Options& Opts() const { return opts_; }

  // Do sends one command; a Redis error reply becomes an Error with the
  // server's text ("WRONGTYPE ...").
  Expected<Reply> Do(const Context& ctx, std::vector<std::string> args);

  Expected<void> Ping(const Context& ctx);
  // Get: a missing key gives an error of kind kNil ("redis: nil").
  Expected<std::string> Get(const Context& ctx, std::string_view key);
  // Set with an optional expiry (0: none).
  Expected<void> Set(const Context& ctx, std::string_view key, std::string_view value,
                     std::chrono::milliseconds ttl = std::chrono::milliseconds(0));
  Expected<int64_t> Incr(const Context& ctx, std::string_view key);
  Expected<int64_t> Del(const Context& ctx, const std::vector<std::string>& keys);
  Expected<int64_t> Exists(const Context& ctx, const std::vector<std::string>& keys);
  Expected<bool> Expire(const Context& ctx, std::string_view key, std::chrono::milliseconds ttl);
  Expected<std::vector<std::optional<std::string>>> MGet(const Context& ctx,
                                                         const std::vector<std::string>& keys);

  Expected<int64_t> HSet(const Context& ctx, std::string_view key,
                         const std::vector<std::pair<std::string, std::string>>& fields);
  Expected<std::string> HGet(const Context& ctx, std::string_view key, std::string_view field);
  Expected<std::map<std::string, std::string>> HGetAll(const Context& ctx, std::string_view key);
  Expected<int64_t> HDel(const Context& ctx, std::string_view key,
                         const std::vector<std::string>& fields);
  Expected<int64_t> HIncrBy(const Context& ctx, std::string_view key, std::string_view field,
                            int64_t by);

  Expected<int64_t> SAdd(const Context& ctx, std::string_view key,
                         const std::vector<std::string>& members);
  Expected<int64_t> SRem(const Context& ctx, std::string_view key,
                         const std::vector<std::string>& members);
  Expected<std::vector<std::string>> SMembers(const Context& ctx, std::string_view key);
  Expected<bool> SIsMember(const Context& ctx, std::string_view key, std::string_view member);

  Expected<int64_t> Publish(const Context& ctx, std::string_view channel, std::string_view msg);

  // XAdd with "MAXLEN ~ maxlen" when maxlen > 0; id "*" by default.
  Expected<std::string> XAdd(const Context& ctx, std::string_view key, int64_t maxlen,
                             const std::vector<std::pair<std::string, std::string>>& fields,
                             std::string_view id = "*");
  // XRange/XRevRange: count 0 means no COUNT.
  Expected<std::vector<StreamEntry>> XRange(const Context& ctx, std::string_view key,
                                            std::string_view start, std::string_view end,
                                            int64_t count = 0);
  Expected<std::vector<StreamEntry>> XRevRange(const Context& ctx, std::string_view key,
                                               std::string_view end, std::string_view start,
                                               int64_t count = 0);
  Expected<int64_t> XLen(const Context& ctx, std::string_view key);

  // Scan iterates SCAN with MATCH/COUNT to the end and returns every key.
  Expected<std::vector<std::string>> Scan(const Context& ctx, std::string_view match,
                                          int64_t count = 100);

  Pipeline NewPipeline() { return Pipeline(*this); }

  // Subscribe opens a dedicated connection subscribed to channels and
  // patterns (PSUBSCRIBE). Fails when the first subscribe fails.
  Expected<std::unique_ptr<Subscription>> Subscribe(const Context& ctx,
                                                    std::vector<std::string> channels,
                                                    std::vector<std::string> patterns = {});

  // Close drops the idle connections; later calls dial again.
  void Close();

  struct Impl;

 private:
  friend class Pipeline;
  Options opts_;
  std::unique_ptr<Impl> impl_;
};

// ListenOptions: what Listen subscribes to and how it rides out failures.
struct ListenOptions {
  std::vector<std::string> channels;
  std::vector<std::string> patterns;
  // Logged with the error when subscribing fails ("ws hub subscribe failed").
  std::string subscribe_failed = "subscribe failed";
  log::Level subscribe_failed_level = log::Level::kError;
  // How long one Receive waits before the loop looks at ctx again.
  std::chrono::milliseconds receive_wait{1000};
  // The pause after a failed subscribe, and after a receive that failed for
  // another reason than its wait running out (a broken connection, which the
  // subscription resubscribes on the next receive).
  std::chrono::milliseconds subscribe_retry{1000};
  std::chrono::milliseconds receive_retry{200};
};

// Listen subscribes and hands every message to on_message, one after
// another on the calling thread, until ctx ends; then it closes the
// subscription. A Redis that is down or goes away costs no busy loop and
// is subscribed to again when it comes back.
void Listen(const Context& ctx, Client& rdb, const ListenOptions& opts,
            const std::function<void(const Message&)>& on_message);

}  // namespace platform::redis
