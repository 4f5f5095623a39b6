/*
 * Runs Redis commands over pooled connections and turns the replies into typed results. Each typed
 * call builds an argument list and passes it through Do to Impl::Exec, which borrows a connection,
 * sends, reads one reply per command and returns the connection to the pool; the As helpers then
 * check the reply's type. Pipeline enters at Impl::Exec directly, so it sees error replies that Do
 * would have turned into errors. The mutex is held just for pool and master bookkeeping, while
 * dialing, sentinel queries and command traffic happen outside it, so a slow server does not block
 * other callers at the lock.
 */
#include "platform/redis.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "platform/redis_conn.hpp"

namespace platform::redis {

using detail::Conn;

// Impl owns the pool of idle connections; `mu` guards `idle` only, never a
// network exchange.
struct Client::Impl {
  explicit Impl(Options o) : opts(std::move(o)) {}

  Options opts;
  std::mutex mu;
  // Used as a stack: Release pushes at the back and Acquire takes from the back, so the most
  // recently used connection goes out first.
  std::vector<std::unique_ptr<Conn>> idle;
  // With sentinels: when the master was last asked for, and where it was.
  Clock::time_point master_checked{};
  // Kept in the form detail::Address produces so that it can be compared with Conn::Peer(). It is
  // empty until the sentinels first answer, and it is read and written under mu, like
  // master_checked.
  std::string master;

  // How often, with sentinels, the pool asks them whether the master moved
  // (a demoted master still answers reads, so nothing else would tell).
  static constexpr auto kMasterCheck = std::chrono::seconds(1);

  // FollowMaster drops the idle connections to a server that is no longer
  // the master, asking the sentinels at most once per kMasterCheck.
  void FollowMaster(const Context& ctx) {
    if (opts.sentinels.empty()) return;
    {
      std::lock_guard lock(mu);
      const auto now = Clock::now();
      if (now - master_checked < kMasterCheck) return;
      // The time is stored before the sentinels are asked, so callers arriving meanwhile skip the
      // check instead of all asking at once. After a check at 0 s, a call at 0.4 s returns above
      // and one at 1.0 s asks again. A failed query also uses up its interval.
      master_checked = now;
    }
    auto m = Conn::MasterOf(opts, ctx);
    if (!m) return;  // the dial reports it, if it matters
    Options at;
    at.host = m->first;
    at.port = m->second;
    const std::string now_at = detail::Address(at);
    // Declared before the lock, so it is destroyed after the lock is released: the old connections
    // are torn down without holding up other users of the pool.
    std::vector<std::unique_ptr<Conn>> drop;
    std::lock_guard lock(mu);
    if (now_at == master) return;
    master = now_at;
    // Moving a pointer into drop leaves a null element behind, which erase_if removes because the
    // predicate returns true.
    std::erase_if(idle, [&](std::unique_ptr<Conn>& c) {
      if (c->Peer() == master) return false;
      drop.push_back(std::move(c));
      return true;
    });
  }

  // DropIdle forgets every idle connection (the master moved).
  void DropIdle() {
    // The order matters here as in FollowMaster: the lock is released first, then the connections
    // are destroyed.
    std::vector<std::unique_ptr<Conn>> drop;
    std::lock_guard lock(mu);
    drop.swap(idle);
    // Resetting the time lets the next Acquire ask the sentinels without waiting out kMasterCheck.
    master_checked = {};
  }

  // Acquire hands out an idle connection that still looks healthy, or dials.
  Expected<std::unique_ptr<Conn>> Acquire(const Context& ctx, bool& reused) {
    // This must come before the pool is searched, otherwise a connection to a demoted master could
    // be handed out.
    FollowMaster(ctx);
    for (;;) {
      // Scoped to one iteration and declared outside the locked block, so a stale connection is
      // destroyed before the next one is tried and without the mutex held. The loop ends with a
      // healthy connection or an empty pool.
      std::unique_ptr<Conn> c;
      {
        std::lock_guard lock(mu);
        if (idle.empty()) break;
        c = std::move(idle.back());
        idle.pop_back();
      }
      // A server restart leaves pooled sockets at end-of-file; drop them here
      // rather than failing the caller's command.
      if (c->Idle()) {
        reused = true;
        return c;
      }
    }
    // Exec retries only on reused connections, so a failure on a newly dialed one is reported at
    // once.
    reused = false;
    return Conn::Dial(opts, ctx);
  }

  // Takes ownership in every case: a broken connection, or one beyond max_idle, is destroyed
  // instead of pooled. Call it only once all replies have been read, since leftover replies would
  // be taken for answers to the next caller's commands.
  void Release(std::unique_ptr<Conn> c) {
    if (c->Broken()) return;
    std::lock_guard lock(mu);
    if (idle.size() < opts.max_idle) idle.push_back(std::move(c));
  }

  // Exec runs commands in order on one connection and returns their replies
  // (error replies included). A transport failure fails the whole call.
  Expected<std::vector<Reply>> Exec(const Context& ctx,
                                    const std::vector<std::vector<std::string>>& cmds) {
    if (auto e = ctx.Err()) return Fail(*e);
    if (cmds.empty()) return std::vector<Reply>();
    // At most two rounds run, because the only continue requires attempt to be 0.
    for (int attempt = 0;; ++attempt) {
      bool reused = false;
      auto conn = Acquire(ctx, reused);
      if (!conn) return Fail(detail::CallError(conn.error(), ctx));
      Conn& c = **conn;
      // One deadline covers sending and all replies of the batch, not each command. With a 5 s
      // command_timeout and 2 s left in the context, the whole exchange gets 2 s. It is set after
      // Acquire, so dialing does not count against it, and a retry gets a new one.
      auto deadline = Clock::now() +
                      std::min<Duration>(opts.command_timeout, ctx.Remaining(opts.command_timeout));
      // Cancellation interrupts a blocked exchange by shutting the socket.
      auto watch = ctx.OnDone([&c] { c.Abort(); });
      // All commands are queued before the flush, which is what makes a pipeline one round trip.
      // An early return from here on destroys the connection instead of releasing it, so a
      // half-finished exchange does not enter the pool.
      for (const auto& args : cmds) {
        if (auto a = c.Append(args); !a) return Fail(a.error());
      }
      if (auto f = c.Flush(deadline); !f) {
        // Nothing reached the server through a dead pooled socket: the
        // command may safely go out once more on a fresh connection.
        if (reused && attempt == 0 && !ctx.Done() && !f.error().Is(ErrorKind::kDeadline)) continue;
        return Fail(detail::CallError(f.error(), ctx));
      }
      std::vector<Reply> out;
      out.reserve(cmds.size());
      bool demoted = false;
      for (size_t i = 0; i < cmds.size(); ++i) {
        auto r = c.Read(deadline);
        // A failed read is not retried, because the server may already have executed the commands.
        // Replies collected so far are discarded with the connection.
        if (!r) return Fail(detail::CallError(r.error(), ctx));
        // A write refused by a replica: the master has moved. The command
        // fails with the server's answer; the next one finds the new master.
        if (r->type == Reply::Type::kError && r->str.starts_with("READONLY")) demoted = true;
        // Reading goes on after an error reply, so that out[i] stays the answer to cmds[i] for the
        // whole batch.
        out.push_back(std::move(*r));
      }
      // The cancellation hook goes away before the connection can be pooled; otherwise a later
      // cancel of this context could shut a socket that another caller is using. On early returns
      // the hook, declared after conn, is likewise destroyed first.
      watch.reset();
      if (demoted) {
        // The connection in hand is not released either, so no link to the demoted server returns
        // to the pool from this call.
        DropIdle();
        return out;
      }
      Release(std::move(*conn));
      return out;
    }
  }

  // Affects idle connections only. One that is in use stays with its caller and goes through
  // Release as usual when its call ends.
  void Close() {
    std::vector<std::unique_ptr<Conn>> drop;
    std::lock_guard lock(mu);
    drop.swap(idle);
  }
};

namespace {

std::string Str(std::string_view s) { return std::string(s); }

std::unexpected<Error> Unexpected(const Reply& r, std::string_view cmd) {
  // Indexed by the numeric value of Reply::Type, so the names must follow the order of that enum,
  // and a new type needs an entry here.
  static constexpr const char* kNames[] = {"nil",   "string", "status", "integer",
                                           "array", "error",  "double"};
  return Fail("redis: unexpected " + std::string(kNames[static_cast<int>(r.type)]) + " reply to " +
              std::string(cmd));
}

// Like the other As helpers, it takes the result of Do as it is and passes a failure through, so
// callers can nest the two calls. cmd only serves the error text.
Expected<int64_t> AsInt(Expected<Reply> r, std::string_view cmd) {
  if (!r) return Fail(r.error());
  if (r->type != Reply::Type::kInteger) return Unexpected(*r, cmd);
  return r->integer;
}

Expected<std::vector<std::string>> AsStrings(Expected<Reply> r, std::string_view cmd) {
  if (!r) return Fail(r.error());
  if (r->type != Reply::Type::kArray) return Unexpected(*r, cmd);
  std::vector<std::string> out;
  out.reserve(r->elements.size());
  // Element types are not checked: a nil element becomes an empty string.
  for (auto& e : r->elements) out.push_back(std::move(e.str));
  return out;
}

Expected<std::string> AsBulk(Expected<Reply> r, std::string_view cmd) {
  if (!r) return Fail(r.error());
  // A missing key or field gets its own error kind, so callers can tell it from a real failure.
  if (r->IsNil()) return Fail("redis: nil", ErrorKind::kNil);
  if (r->type != Reply::Type::kString && r->type != Reply::Type::kStatus) {
    return Unexpected(*r, cmd);
  }
  return std::move(r->str);
}

Expected<std::vector<StreamEntry>> AsEntries(Expected<Reply> r, std::string_view cmd) {
  if (!r) return Fail(r.error());
  if (r->type != Reply::Type::kArray) return Unexpected(*r, cmd);
  std::vector<StreamEntry> out;
  out.reserve(r->elements.size());
  for (auto& e : r->elements) {
    // An entry is a pair of the id and a flat list of fields and values. One bad entry fails the
    // whole result.
    if (e.type != Reply::Type::kArray || e.elements.size() < 2) return Unexpected(e, cmd);
    StreamEntry se;
    se.id = std::move(e.elements[0].str);
    auto& kv = e.elements[1].elements;  // nil for an entry without fields
    se.fields.reserve(kv.size() / 2);
    // Fields and values alternate, so a list of four strings gives two pairs. The i + 1 bound
    // keeps an unpaired last string from being read past the end.
    for (size_t i = 0; i + 1 < kv.size(); i += 2) {
      se.fields.emplace_back(std::move(kv[i].str), std::move(kv[i + 1].str));
    }
    out.push_back(std::move(se));
  }
  return out;
}

}  // namespace

// opts_ is declared before impl_ and therefore initialized first; Impl receives a copy of it, not
// a reference.
Client::Client(Options opts) : opts_(std::move(opts)), impl_(std::make_unique<Impl>(opts_)) {}

// Defined here, where Impl is a complete type, because unique_ptr needs that to destroy it.
Client::~Client() = default;

void Client::Close() { impl_->Close(); }

Expected<Reply> Client::Do(const Context& ctx, std::vector<std::string> args) {
  std::vector<std::vector<std::string>> cmds;
  cmds.push_back(std::move(args));
  auto r = impl_->Exec(ctx, cmds);
  if (!r) return Fail(r.error());
  // A successful Exec returns one reply per command, so front() exists. Error replies end here,
  // which is why the typed calls do not look for them.
  Reply& rep = r->front();
  if (rep.type == Reply::Type::kError) return Fail(std::move(rep.str));
  return std::move(rep);
}

Expected<void> Client::Ping(const Context& ctx) {
  auto r = Do(ctx, {"PING"});
  if (!r) return Fail(r.error());
  return {};
}

Expected<std::string> Client::Get(const Context& ctx, std::string_view key) {
  return AsBulk(Do(ctx, {"GET", Str(key)}), "GET");
}

Expected<void> Client::Set(const Context& ctx, std::string_view key, std::string_view value,
                           std::chrono::milliseconds ttl) {
  std::vector<std::string> args{"SET", Str(key), Str(value)};
  // PX takes milliseconds, so the duration is sent unscaled. A zero or negative ttl stores the key
  // without expiry.
  if (ttl.count() > 0) {
    args.push_back("PX");
    args.push_back(std::to_string(ttl.count()));
  }
  auto r = Do(ctx, std::move(args));
  if (!r) return Fail(r.error());
  return {};
}

Expected<int64_t> Client::Incr(const Context& ctx, std::string_view key) {
  return AsInt(Do(ctx, {"INCR", Str(key)}), "INCR");
}

Expected<int64_t> Client::Del(const Context& ctx, const std::vector<std::string>& keys) {
  // Redis rejects this command without keys, so an empty list is answered locally, without a
  // connection and without looking at ctx. The other calls taking lists of keys, members or hash
  // fields do the same.
  if (keys.empty()) return 0;
  std::vector<std::string> args{"DEL"};
  args.insert(args.end(), keys.begin(), keys.end());
  return AsInt(Do(ctx, std::move(args)), "DEL");
}

Expected<int64_t> Client::Exists(const Context& ctx, const std::vector<std::string>& keys) {
  if (keys.empty()) return 0;
  std::vector<std::string> args{"EXISTS"};
  args.insert(args.end(), keys.begin(), keys.end());
  return AsInt(Do(ctx, std::move(args)), "EXISTS");
}

// False means that the key does not exist. A zero or negative ttl is sent as it is, and Redis then
// deletes the key.
Expected<bool> Client::Expire(const Context& ctx, std::string_view key,
                              std::chrono::milliseconds ttl) {
  auto r = AsInt(Do(ctx, {"PEXPIRE", Str(key), std::to_string(ttl.count())}), "PEXPIRE");
  if (!r) return Fail(r.error());
  return *r == 1;
}

Expected<std::vector<std::optional<std::string>>> Client::MGet(
    const Context& ctx, const std::vector<std::string>& keys) {
  std::vector<std::optional<std::string>> out;
  if (keys.empty()) return out;
  std::vector<std::string> args{"MGET"};
  args.insert(args.end(), keys.begin(), keys.end());
  auto r = Do(ctx, std::move(args));
  if (!r) return Fail(r.error());
  if (r->type != Reply::Type::kArray) return Unexpected(*r, "MGET");
  out.reserve(r->elements.size());
  for (auto& e : r->elements) {
    // The results keep the order of keys. A missing key, or one that holds another type than a
    // string, comes back as nil and becomes nullopt, while an empty string stays a value.
    if (e.type == Reply::Type::kString) {
      out.emplace_back(std::move(e.str));
    } else {
      out.emplace_back(std::nullopt);
    }
  }
  return out;
}

Expected<int64_t> Client::HSet(const Context& ctx, std::string_view key,
                               const std::vector<std::pair<std::string, std::string>>& fields) {
  // The count returned by HSET covers newly created fields only; overwriting an existing field
  // adds nothing to it.
  if (fields.empty()) return 0;
  std::vector<std::string> args{"HSET", Str(key)};
  for (const auto& [f, v] : fields) {
    args.push_back(f);
    args.push_back(v);
  }
  return AsInt(Do(ctx, std::move(args)), "HSET");
}

Expected<std::string> Client::HGet(const Context& ctx, std::string_view key,
                                   std::string_view field) {
  return AsBulk(Do(ctx, {"HGET", Str(key), Str(field)}), "HGET");
}

Expected<std::map<std::string, std::string>> Client::HGetAll(const Context& ctx,
                                                             std::string_view key) {
  auto r = Do(ctx, {"HGETALL", Str(key)});
  if (!r) return Fail(r.error());
  if (r->type != Reply::Type::kArray) return Unexpected(*r, "HGETALL");
  std::map<std::string, std::string> out;
  // The reply alternates field and value. A missing key gives an empty array and so an empty map,
  // not a kNil error.
  for (size_t i = 0; i + 1 < r->elements.size(); i += 2) {
    out.insert_or_assign(std::move(r->elements[i].str), std::move(r->elements[i + 1].str));
  }
  return out;
}

Expected<int64_t> Client::HDel(const Context& ctx, std::string_view key,
                               const std::vector<std::string>& fields) {
  if (fields.empty()) return 0;
  std::vector<std::string> args{"HDEL", Str(key)};
  args.insert(args.end(), fields.begin(), fields.end());
  return AsInt(Do(ctx, std::move(args)), "HDEL");
}

Expected<int64_t> Client::HIncrBy(const Context& ctx, std::string_view key, std::string_view field,
                                  int64_t by) {
  return AsInt(Do(ctx, {"HINCRBY", Str(key), Str(field), std::to_string(by)}), "HINCRBY");
}

Expected<int64_t> Client::SAdd(const Context& ctx, std::string_view key,
                               const std::vector<std::string>& members) {
  if (members.empty()) return 0;
  std::vector<std::string> args{"SADD", Str(key)};
  args.insert(args.end(), members.begin(), members.end());
  return AsInt(Do(ctx, std::move(args)), "SADD");
}

Expected<int64_t> Client::SRem(const Context& ctx, std::string_view key,
                               const std::vector<std::string>& members) {
  if (members.empty()) return 0;
  std::vector<std::string> args{"SREM", Str(key)};
  args.insert(args.end(), members.begin(), members.end());
  return AsInt(Do(ctx, std::move(args)), "SREM");
}

Expected<std::vector<std::string>> Client::SMembers(const Context& ctx, std::string_view key) {
  return AsStrings(Do(ctx, {"SMEMBERS", Str(key)}), "SMEMBERS");
}

Expected<bool> Client::SIsMember(const Context& ctx, std::string_view key,
                                 std::string_view member) {
  auto r = AsInt(Do(ctx, {"SISMEMBER", Str(key), Str(member)}), "SISMEMBER");
  if (!r) return Fail(r.error());
  return *r == 1;
}

Expected<int64_t> Client::Publish(const Context& ctx, std::string_view channel,
                                  std::string_view msg) {
  return AsInt(Do(ctx, {"PUBLISH", Str(channel), Str(msg)}), "PUBLISH");
}

Expected<std::string> Client::XAdd(const Context& ctx, std::string_view key, int64_t maxlen,
                                   const std::vector<std::pair<std::string, std::string>>& fields,
                                   std::string_view id) {
  // Unlike the list calls that return 0, this one has no neutral result, since success means the
  // id of a new entry.
  if (fields.empty()) return Fail("redis: XADD needs at least one field");
  std::vector<std::string> args{"XADD", Str(key)};
  if (maxlen > 0) {
    args.push_back("MAXLEN");
    // The tilde lets Redis trim in whole internal nodes, which is cheaper, so the stream may stay
    // somewhat longer than maxlen.
    args.push_back("~");
    args.push_back(std::to_string(maxlen));
  }
  // With "*" the server generates the id, and the reply tells the caller which one it chose.
  args.push_back(id.empty() ? std::string("*") : Str(id));
  for (const auto& [f, v] : fields) {
    args.push_back(f);
    args.push_back(v);
  }
  return AsBulk(Do(ctx, std::move(args)), "XADD");
}

Expected<std::vector<StreamEntry>> Client::XRange(const Context& ctx, std::string_view key,
                                                  std::string_view start, std::string_view end,
                                                  int64_t count) {
  std::vector<std::string> args{"XRANGE", Str(key), Str(start), Str(end)};
  if (count > 0) {
    args.push_back("COUNT");
    args.push_back(std::to_string(count));
  }
  return AsEntries(Do(ctx, std::move(args)), "XRANGE");
}

Expected<std::vector<StreamEntry>> Client::XRevRange(const Context& ctx, std::string_view key,
                                                     std::string_view end, std::string_view start,
                                                     int64_t count) {
  // XREVRANGE expects the higher id first, so end goes before start, the reverse of XRange.
  std::vector<std::string> args{"XREVRANGE", Str(key), Str(end), Str(start)};
  if (count > 0) {
    args.push_back("COUNT");
    args.push_back(std::to_string(count));
  }
  return AsEntries(Do(ctx, std::move(args)), "XREVRANGE");
}

Expected<int64_t> Client::XLen(const Context& ctx, std::string_view key) {
  return AsInt(Do(ctx, {"XLEN", Str(key)}), "XLEN");
}

Expected<std::vector<std::string>> Client::Scan(const Context& ctx, std::string_view match,
                                                int64_t count) {
  std::vector<std::string> keys;
  // Holds every key returned so far, across all rounds, so memory grows with the number of
  // matches.
  std::unordered_set<std::string> seen;
  // Cursor "0" both starts and ends the iteration, hence the do-while: a test before the first
  // call would stop at once. A round may return no keys with a nonzero cursor, so an empty page
  // does not end the scan.
  std::string cursor = "0";
  do {
    std::vector<std::string> args{"SCAN", cursor};
    if (!match.empty()) {
      args.push_back("MATCH");
      args.push_back(Str(match));
    }
    if (count > 0) {
      args.push_back("COUNT");
      args.push_back(std::to_string(count));
    }
    auto r = Do(ctx, std::move(args));
    // A failure in a later round discards the keys gathered before it.
    if (!r) return Fail(r.error());
    // The reply must be the next cursor followed by an array of keys; checking both here makes the
    // indexing below valid.
    if (r->type != Reply::Type::kArray || r->elements.size() != 2 ||
        r->elements[1].type != Reply::Type::kArray) {
      return Unexpected(*r, "SCAN");
    }
    cursor = std::move(r->elements[0].str);
    // SCAN may return a key more than once while the keyspace rehashes.
    for (auto& k : r->elements[1].elements) {
      // The set receives a copy and only then is the string moved into keys, so each key appears
      // once, in the order first seen.
      if (seen.insert(k.str).second) keys.push_back(std::move(k.str));
    }
  } while (cursor != "0" && !cursor.empty());
  return keys;
}

Pipeline& Pipeline::Add(std::vector<std::string> args) {
  cmds_.push_back(std::move(args));
  return *this;
}

Expected<std::vector<Reply>> Pipeline::Exec(const Context& ctx) {
  // All commands are checked before anything is sent, so an empty one fails the call without the
  // others having run.
  for (const auto& c : cmds_) {
    if (c.empty()) return Fail("redis: pipeline: empty command");
  }
  // The queue is passed by reference and not cleared, so a second Exec on the same pipeline sends
  // the same commands again. With nothing queued the result is an empty list, unless ctx has
  // already ended.
  return client_.impl_->Exec(ctx, cmds_);
}

}  // namespace platform::redis
