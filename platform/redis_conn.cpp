/*
 * Talks to a Redis server over one blocking hiredis connection, turning deadlines into socket
 * time-outs. Dial builds the connection, first asking sentinels for the master when the options
 * name some, then authenticates and selects the database. A command goes through Append, Flush and
 * Read in that order: Append fills hiredis's output buffer, Flush empties it to the socket, and
 * Read alternates TryRead, which parses buffered bytes, with Fill, which receives more. I/O
 * failures go through Transport, which marks the connection broken, because after a half-finished
 * exchange a later command could read the wrong reply.
 */
#include "platform/redis_conn.hpp"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

namespace platform::redis::detail {

namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;

// hiredis writes with plain write(2): a peer that went away would raise
// SIGPIPE and end the process. The error comes back as EPIPE instead.
void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    // Replaces the default action alone, so a handler the application installed itself stays in
    // place.
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
      struct sigaction sa {};
      sa.sa_handler = SIG_IGN;
      sigemptyset(&sa.sa_mask);
      ::sigaction(SIGPIPE, &sa, nullptr);
    }
  });
}

// A zero timeval means "no limit" to hiredis and the kernel; never pass one.
timeval ToTimeval(Duration d) {
  // The floor of 1000 us keeps a zero or negative duration from becoming "no limit". 2.5 s gives
  // 2500000 us, split into tv_sec 2 and tv_usec 500000.
  auto us = std::max<int64_t>(duration_cast<microseconds>(d).count(), 1000);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  return tv;
}

// Deep-copies a hiredis reply, calling itself for nested elements, so the result stays valid after
// the original is freed. Strings are copied by length and may hold NUL bytes.
Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::kError;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
#ifdef REDIS_REPLY_MAP
    // hiredis lists a map as alternating keys and values, so a map of two pairs becomes an array
    // of four elements.
    case REDIS_REPLY_MAP:
    case REDIS_REPLY_SET:
#endif
#ifdef REDIS_REPLY_PUSH
    case REDIS_REPLY_PUSH:
#endif
      out.type = Reply::Type::kArray;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
#ifdef REDIS_REPLY_DOUBLE
    // The number is kept as the text the server sent, which avoids rounding it; a boolean below
    // becomes integer 0 or 1.
    case REDIS_REPLY_DOUBLE:
      out.type = Reply::Type::kDouble;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_BOOL:
      out.type = Reply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_VERB:
    case REDIS_REPLY_BIGNUM:
      out.type = Reply::Type::kString;
      out.str.assign(r->str, r->len);
      break;
#endif
    default:
      out.type = Reply::Type::kNil;
      break;
  }
  return out;
}

struct ReplyFree {
  void operator()(void* r) const { freeReplyObject(r); }
};

// Exchange sends one command and reads its reply.
Expected<Reply> Exchange(Conn& c, const std::vector<std::string>& args,
                         Clock::time_point deadline) {
  // The connection must have no replies outstanding, or Read would return an older command's
  // reply. A server error comes back as a kError Reply, not as a failed Expected, so callers must
  // check the type.
  if (auto a = c.Append(args); !a) return Fail(a.error());
  if (auto f = c.Flush(deadline); !f) return Fail(f.error());
  return c.Read(deadline);
}

// Runs one command during the connection handshake (AUTH, SELECT).
Expected<void> Handshake(Conn& c, const std::vector<std::string>& args, Clock::time_point deadline,
                         std::string_view what) {
  if (auto a = c.Append(args); !a) return Fail(Within(what, a.error()));
  if (auto f = c.Flush(deadline); !f) return Fail(Within(what, f.error()));
  auto r = c.Read(deadline);
  if (!r) return Fail(Within(what, r.error()));
  // Unlike Exchange, this treats an error reply as failure: a connection that was refused AUTH or
  // SELECT must not be handed out.
  if (r->type == Reply::Type::kError) return Fail(std::string(what) + ": " + r->str);
  return {};
}

}  // namespace

std::string Address(const Options& opts) {
  // A colon in the host means an IPv6 literal, which needs brackets to keep its port apart: "::1"
  // with 6379 gives "[::1]:6379".
  if (opts.host.find(':') != std::string::npos) {
    return "[" + opts.host + "]:" + std::to_string(opts.port);
  }
  return opts.host + ":" + std::to_string(opts.port);
}

Error Within(std::string_view context, const Error& cause) {
  std::string_view m = cause.Message();
  if (m.starts_with("redis: ")) m.remove_prefix(7);
  std::string out(context);
  out.append(": ").append(m);
  // The cause's kind is carried over, so a time-out can still be recognised as kDeadline after
  // wrapping.
  return Error(std::move(out), cause.Kind());
}

Error CallError(const Error& e, const Context& ctx) {
  if (auto ce = ctx.Err()) return *ce;
  return e;
}

Expected<std::pair<std::string, int>> Conn::MasterOf(const Options& opts, const Context& ctx,
                                                     std::optional<Clock::time_point> limit) {
  std::string last = "no sentinel given";
  for (const auto& [host, port] : opts.sentinels) {
    // Carries just the address and time-outs. With no sentinels copied, Dial takes its direct path
    // instead of coming back here, and the user, password and database in opts are not passed on
    // to the sentinel.
    Options one;
    one.host = host;
    one.port = port;
    one.dial_timeout = opts.dial_timeout;
    one.command_timeout = opts.command_timeout;
    auto c = Dial(one, ctx, limit);
    if (!c) {
      last = std::string(c.error().Message());
      continue;
    }
    auto deadline = Clock::now() +
                    std::min<Duration>(opts.command_timeout, ctx.Remaining(opts.command_timeout));
    if (limit) deadline = std::min(deadline, *limit);
    auto r = Exchange(**c, {"SENTINEL", "get-master-addr-by-name", opts.master_name}, deadline);
    if (!r) {
      last = std::string(r.error().Message());
      continue;
    }
    int master_port = 0;
    if (r->type == Reply::Type::kArray && r->elements.size() == 2 &&
        r->elements[0].type == Reply::Type::kString && !r->elements[0].str.empty()) {
      const std::string& p = r->elements[1].str;
      // The whole string must be a number from 1 to 65535: "6379" passes, while "6379x" stops
      // early at the 'x' and counts as an unusable answer, so the next sentinel is tried.
      auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), master_port);
      if (ec == std::errc() && end == p.data() + p.size() && master_port > 0 && master_port < 65536)
        return std::make_pair(r->elements[0].str, master_port);
    }
    last = "sentinel " + Address(one) + " does not know master " + opts.master_name;
  }
  return Fail("redis: no master " + opts.master_name + " found: " + last);
}

Expected<std::unique_ptr<Conn>> Conn::Dial(const Options& opts, const Context& ctx,
                                           std::optional<Clock::time_point> limit) {
  if (!opts.sentinels.empty()) {
    auto master = MasterOf(opts, ctx, limit);
    if (!master) return Fail(master.error());
    Options direct = opts;
    // Clearing the list makes the inner Dial connect directly; otherwise it would look up the
    // master again without end.
    direct.sentinels.clear();
    direct.host = master->first;
    direct.port = master->second;
    auto c = Dial(direct, ctx, limit);
    if (!c) return c;
    // A sentinel may still name a master that has just been demoted.
    auto deadline = Clock::now() +
                    std::min<Duration>(opts.command_timeout, ctx.Remaining(opts.command_timeout));
    if (limit) deadline = std::min(deadline, *limit);
    auto role = Exchange(**c, {"ROLE"}, deadline);
    if (!role) return Fail(Within("redis: role of " + Address(direct), role.error()));
    // A replica's ROLE reply starts with "slave", and an error reply is not an array; both are
    // refused here, and c closes the connection on return.
    if (role->type != Reply::Type::kArray || role->elements.empty() ||
        role->elements[0].str != "master")
      return Fail("redis: " + Address(direct) + " is not the master of " + opts.master_name);
    return c;
  }
  IgnoreSigpipe();
  if (auto e = ctx.Err()) return Fail(*e);
  auto now = Clock::now();
  auto cap = [&](Duration d) {
    d = std::min(d, ctx.Remaining(d));
    if (limit) d = std::min<Duration>(d, std::max(Duration::zero(), *limit - now));
    return d;
  };
  Duration dial = cap(opts.dial_timeout);
  // Checked before connecting because ToTimeval would raise a spent budget to 1 ms and still
  // attempt the dial.
  if (dial <= Duration::zero())
    return Fail("redis: dial " + Address(opts) + ": i/o timeout", ErrorKind::kDeadline);

  redisContext* rc = redisConnectWithTimeout(opts.host.c_str(), opts.port, ToTimeval(dial));
  if (rc == nullptr) return Fail("redis: dial " + Address(opts) + ": out of memory");
  // Conn takes ownership before err is examined, so the failure returns below also free the
  // context.
  std::unique_ptr<Conn> c(new Conn(rc));
  c->peer_ = Address(opts);
  if (rc->err != 0) {
    std::string why = rc->errstr;
    bool timeout = why.find("timed out") != std::string::npos;
    return Fail("redis: dial " + Address(opts) + ": " + (timeout ? "i/o timeout" : why),
                timeout ? ErrorKind::kDeadline : ErrorKind::kOther);
  }

  auto deadline = Clock::now() + cap(opts.command_timeout);
  // AUTH takes either the password alone or user and password. A user without a password sends no
  // AUTH at all.
  if (!opts.password.empty()) {
    std::vector<std::string> auth{"AUTH"};
    if (!opts.user.empty()) auth.push_back(opts.user);
    auth.push_back(opts.password);
    if (auto a = Handshake(*c, auth, deadline, "redis: auth"); !a) return Fail(a.error());
  }
  // A new connection starts in database 0, so selecting it would cost a round trip for nothing.
  if (opts.db != 0) {
    if (auto s = Handshake(*c, {"SELECT", std::to_string(opts.db)}, deadline,
                           "redis: select db " + std::to_string(opts.db));
        !s) {
      return Fail(s.error());
    }
  }
  return c;
}

// Frees the context and closes its socket, so a descriptor obtained from Fd must not be used
// afterwards.
Conn::~Conn() { redisFree(c_); }

int Conn::Fd() const { return c_->fd; }

Expected<void> Conn::Append(const std::vector<std::string>& args) {
  if (args.empty()) return Fail("redis: empty command");
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  // hiredis formats the command into its own buffer during this call, so the pointers into args
  // need not outlive it. Nothing is sent until Flush.
  if (redisAppendCommandArgv(c_, static_cast<int>(args.size()), argv.data(), lens.data()) !=
      REDIS_OK) {
    return Fail(Transport(false));
  }
  return {};
}

Expected<void> Conn::SetTimeout(Clock::time_point deadline) {
  // A passed deadline is a transport failure even though no I/O was tried: the command may already
  // be queued or its reply still on the way, so the connection cannot be reused.
  auto left = deadline - Clock::now();
  if (left <= Duration::zero()) return Fail(Transport(true));
  // The time-out already set serves while it is no shorter than what is
  // left (no early failure) and at most a tenth longer (a blocked call
  // overruns the deadline by that much at worst). A new one is set a
  // twentieth longer than needed, so the next commands, whose deadlines
  // lie as far ahead, find it still fits.
  if (timeout_set_ >= left && timeout_set_ - left <= left / 10) return {};
  const Duration wanted = left + left / 20;
  if (redisSetTimeout(c_, ToTimeval(wanted)) != REDIS_OK) return Fail(Transport(false));
  timeout_set_ = wanted;
  return {};
}

Expected<void> Conn::Flush(Clock::time_point deadline) {
  int done = 0;
  while (!done) {
    // One pass may write just part of the buffer, so the time-out is renewed from what is left;
    // otherwise each partial write could wait the full span again.
    if (auto t = SetTimeout(deadline); !t) return t;
    if (redisBufferWrite(c_, &done) != REDIS_OK) {
      // errno is saved first because later calls may change it. EAGAIN on a blocking socket means
      // its send time-out ran out.
      int err = errno;
      return Fail(Transport(err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT));
    }
  }
  return {};
}

Expected<std::optional<Reply>> Conn::TryRead() {
  void* raw = nullptr;
  if (redisGetReplyFromReader(c_, &raw) != REDIS_OK) return Fail(Transport(false));
  // An empty optional means the buffered bytes do not yet form a whole reply, which is not an
  // error: call Fill and try again.
  if (raw == nullptr) return std::optional<Reply>();
  std::unique_ptr<void, ReplyFree> owned(raw);
  return std::optional<Reply>(Convert(static_cast<redisReply*>(raw)));
}

Expected<void> Conn::Fill() {
  if (redisBufferRead(c_) != REDIS_OK) {
    int err = errno;
    return Fail(Transport(err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT));
  }
  return {};
}

Expected<Reply> Conn::Read(Clock::time_point deadline) {
  for (;;) {
    // Parsing comes before reading because one Fill can bring in several replies; waiting on the
    // socket while the next one is already buffered could block until the deadline.
    auto r = TryRead();
    if (!r) return Fail(r.error());
    if (*r) return std::move(**r);
    // The kernel's receive time-out bounds each read; refreshing it before
    // every read keeps the whole reply inside the deadline.
    if (auto t = SetTimeout(deadline); !t) return Fail(t.error());
    if (auto f = Fill(); !f) return Fail(f.error());
  }
}

bool Conn::Idle() const {
  if (broken_ || c_->err != 0) return false;
  pollfd p{c_->fd, POLLIN, 0};
  // A zero time-out makes this a snapshot that does not wait. Unread bytes also disqualify the
  // connection, since the next command would take them for its own reply.
  int n = ::poll(&p, 1, 0);
  return n == 0;
}

void Conn::KeepAlive() { redisEnableKeepAlive(c_); }

// Shuts down without closing: the descriptor stays owned by the context, so its number cannot be
// reused while another thread is blocked on it. That thread sees the failure and marks the
// connection broken itself.
void Conn::Abort() const { ::shutdown(c_->fd, SHUT_RDWR); }

Error Conn::Transport(bool io_timeout) {
  broken_ = true;
#ifdef REDIS_ERR_TIMEOUT
  // Newer hiredis versions report time-outs with their own code, which counts as a time-out
  // whatever errno said.
  if (c_->err == REDIS_ERR_TIMEOUT) io_timeout = true;
#endif
  if (io_timeout) return Error("redis: i/o timeout", ErrorKind::kDeadline);
  if (c_->err == REDIS_ERR_EOF) return Error("redis: connection closed by server");
  std::string why = c_->errstr[0] != '\0' ? c_->errstr : "connection error";
  return Error("redis: " + why);
}

}  // namespace platform::redis::detail
