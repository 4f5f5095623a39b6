// One HTTP connection: read a request, dispatch it to its route, write the
// answer, and again while the connection is kept alive. Each step is its
// own function; ServeConn strings them together and owns the connection's
// end (error answers, lingering close, unregistering).

#include <boost/beast/http/status.hpp>
#include <ctime>

#include "platform/http_internal.hpp"
#include "platform/internal/http_server_impl.hpp"
#include "platform/log.hpp"

// GCC 12 pairs the coroutine frames' own operator new and delete wrongly
// when several awaitables are inlined into one frame.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace platform::http {

namespace internal {
namespace {

void SetDeadline(beast::tcp_stream& s, std::optional<Clock::time_point> t) {
  if (t)
    s.expires_at(*t);
  else
    s.expires_never();
}

std::optional<Clock::time_point> Earliest(Clock::time_point start, std::chrono::milliseconds a,
                                          std::chrono::milliseconds b) {
  std::optional<Clock::time_point> out;
  if (a.count() > 0) out = start + a;
  if (b.count() > 0 && (!out || start + b < *out)) out = start + b;
  return out;
}

Response PlainError(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", "text/plain; charset=utf-8");
  r.body = std::to_string(status) + " " + std::string(text);
  return r;
}

bool IsParseError(const beast::error_code& ec) {
  if (ec.category() != beast::error_code(bhttp::error::end_of_stream).category()) return false;
  return ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
         ec != bhttp::error::need_more && ec != bhttp::error::need_buffer;
}

// The Date header changes once a second; each thread keeps the text of the
// current second.
std::string_view HttpDate() {
  thread_local std::time_t last = 0;
  thread_local char buf[40];
  thread_local size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != last || len == 0) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    len = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last = now;
  }
  return {buf, len};
}

// Serialize writes the status line and headers of res into head; the body
// is sent from res.body as it is.
void Serialize(Response& res, unsigned version, bool keep_alive, std::string& head) {
  unsigned code = static_cast<unsigned>(res.status > 0 ? res.status : 200);
  // These answers carry no body. (An answer to HEAD keeps the length its
  // body would have; the body is not sent.)
  bool bodiless = code < 200 || code == 204 || code == 304;
  if (bodiless) res.body.clear();
  head.clear();
  head.reserve(256);
  head += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  head += std::to_string(code);
  head += ' ';
  head += bhttp::obsolete_reason(static_cast<bhttp::status>(code));
  head += "\r\n";
  bool has_date = false;
  for (const auto& [k, v] : res.headers.All()) {
    if (beast::iequals(k, "Content-Length") || beast::iequals(k, "Transfer-Encoding") ||
        beast::iequals(k, "Connection"))
      continue;
    if (!has_date && beast::iequals(k, "Date")) has_date = true;
    head += k;
    head += ": ";
    head += v;
    head += "\r\n";
  }
  if (!has_date) {
    head += "Date: ";
    head += HttpDate();
    head += "\r\n";
  }
  if (!bodiless) {
    head += "Content-Length: ";
    head += std::to_string(res.body.size());
    head += "\r\n";
  }
  if (version >= 11 && !keep_alive) head += "Connection: close\r\n";
  if (version < 11 && keep_alive) head += "Connection: keep-alive\r\n";
  head += "\r\n";
}

// Lingering close: stop sending, read what the peer still sends for a
// moment, so that an answer written before the rest of a large body was read
// is not destroyed by a reset.
asio::awaitable<void> LingerClose(beast::tcp_stream& s) {
  beast::error_code ec;
  s.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    s.expires_after(std::chrono::milliseconds(500));
    std::vector<char> sink(16 * 1024);
    size_t total = 0;
    while (total < (1u << 20)) {
      auto [e, n] = co_await s.async_read_some(asio::buffer(sink), kNoThrow);
      if (e) break;
      total += n;
    }
  }
  s.close();
}

// Incoming is one request as read from the connection.
struct Incoming {
  bhttp::request<bhttp::string_body> breq;
  Request req;
  bool keep_alive = false;
  std::optional<Clock::time_point> write_deadline;
};

enum class ReadOutcome { kRequest, kClosed, kFatal };

}  // namespace
}  // namespace internal

using internal::HttpConn;
using internal::Incoming;
using internal::ReadOutcome;

namespace {

// ReadRequest waits for the next request (the idle step), then reads its
// header and body within the read limits. On kFatal, fatal holds the error
// answer that ends the connection.
asio::awaitable<ReadOutcome> ReadRequest(Server::Impl& s, HttpConn& c, bool first,
                                         Clock::time_point& start, Incoming& in,
                                         std::optional<Response>& fatal) {
  using namespace internal;
  const auto& opts = s.opts;
  if (c.buf.size() == 0) {
    // Idle: waiting for the next request. Shutdown closes connections in
    // this state.
    c.idle = true;
    if (s.stopping) co_return ReadOutcome::kClosed;
    if (first) {
      SetDeadline(c.stream, Earliest(start, opts.read_header_timeout, opts.read_timeout));
    } else {
      auto idle = opts.idle_timeout.count() > 0 ? opts.idle_timeout : opts.read_timeout;
      SetDeadline(c.stream, Earliest(Clock::now(), idle, std::chrono::milliseconds(0)));
    }
    auto [e, n] = co_await c.stream.async_read_some(c.buf.prepare(4096), kNoThrow);
    if (e) co_return ReadOutcome::kClosed;
    c.buf.commit(n);
    if (!first) start = Clock::now();
  }
  c.idle = false;

  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(static_cast<uint32_t>(std::min<size_t>(opts.header_limit, UINT32_MAX)));
  parser.body_limit(opts.body_limit);
  SetDeadline(c.stream, Earliest(start, opts.read_header_timeout, opts.read_timeout));
  auto [he, hn] = co_await bhttp::async_read_header(c.stream, c.buf, parser, kNoThrow);
  (void)hn;
  if (he) {
    if (he == bhttp::error::header_limit)
      fatal = PlainError(431, "Request Header Fields Too Large");
    else if (he == bhttp::error::body_limit)
      fatal = PlainError(413, "Request Entity Too Large");
    else if (IsParseError(he))
      fatal = PlainError(400, "Bad Request");
    co_return fatal ? ReadOutcome::kFatal : ReadOutcome::kClosed;
  }
  // The write limit runs from the end of the request headers, so it bounds
  // the handler's time and the write together: an answer later than that is
  // not sent and the connection closes.
  in.write_deadline = Earliest(Clock::now(), opts.write_timeout, std::chrono::milliseconds(0));
  if (!parser.is_done()) {
    auto expect = parser.get()[bhttp::field::expect];
    if (beast::iequals(expect, "100-continue")) {
      SetDeadline(c.stream, in.write_deadline);
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [we, wn] = co_await asio::async_write(c.stream, asio::buffer(kContinue), kNoThrow);
      (void)wn;
      if (we) co_return ReadOutcome::kClosed;
    }
    SetDeadline(c.stream, Earliest(start, opts.read_timeout, std::chrono::milliseconds(0)));
    auto [be, bn] = co_await bhttp::async_read(c.stream, c.buf, parser, kNoThrow);
    (void)bn;
    if (be) {
      if (be == bhttp::error::body_limit)
        fatal = PlainError(413, "Request Entity Too Large");
      else if (IsParseError(be))
        fatal = PlainError(400, "Bad Request");
      co_return fatal ? ReadOutcome::kFatal : ReadOutcome::kClosed;
    }
  }

  in.breq = parser.release();
  Request& req = in.req;
  req.method = std::string(in.breq.method_string());
  req.target = std::string(in.breq.target());
  if (!SplitTarget(req)) {
    fatal = PlainError(400, "Bad Request");
    co_return ReadOutcome::kFatal;
  }
  for (const auto& f : in.breq) req.headers.Add(f.name_string(), f.value());
  req.body = std::move(in.breq.body());
  req.remote_addr = c.remote;
  req.ctx = s.serve_ctx;
  in.keep_alive = in.breq.keep_alive();
  co_return ReadOutcome::kRequest;
}

// MakeReply builds the Reply of an async route: it carries the answer to
// the connection's strand while the server serves.
Reply MakeReply(Server::Impl& s, const std::shared_ptr<HttpConn>& c) {
  struct Once {
    std::atomic<bool> used{false};
  };
  return [gate = s.gate, w = std::weak_ptr<HttpConn>(c), seq = c->seq,
          once = std::make_shared<Once>()](Response res) {
    if (once->used.exchange(true)) return;
    auto conn = w.lock();
    if (!conn) return;
    std::lock_guard lock(gate->mu);
    if (!gate->open) return;
    asio::post(conn->stream.get_executor(), [conn, seq, r = std::move(res)]() mutable {
      if (conn->seq != seq || conn->answer) return;
      conn->answer = std::move(r);
      conn->reply_timer.cancel();
    });
  };
}

// Dispatch runs the request's route where its kind says and fills res. It
// returns false when the connection must end without an answer (a reply
// that did not come in time); failed is set when the handler threw.
asio::awaitable<bool> Dispatch(Server::Impl& s, std::shared_ptr<HttpConn> c, Incoming& in,
                               Response& res, internal::DispatchState& state, bool& failed) {
  using namespace internal;
  Request& req = in.req;
  c->stream.expires_never();
  // Resolving is cheap and never blocks: it happens here, to learn where the
  // route runs.
  Route route = ResolveRoute(*s.router, req);
  auto run = [&] {
    try {
      RunRoute(route, req, res, &state);
    } catch (const std::exception& e) {
      failed = true;
      log::Error("http: panic serving", {{"remote", req.remote_addr}, {"error", e.what()}});
    } catch (...) {
      failed = true;
      log::Error("http: panic serving", {{"remote", req.remote_addr}});
    }
  };
  if (route.kind == RouteKind::kBlocking) {
    co_await RunOnPool(s.pool, run, asio::use_awaitable);
    co_return true;
  }
  if (route.kind == RouteKind::kAsync) {
    ++c->seq;
    c->answer.reset();
    state.reply = MakeReply(s, c);
  }
  run();
  state.reply = nullptr;
  if (state.upgrade_error) {
    s.ws_pool.Submit([fn = std::move(state.upgrade_error)] {
      try {
        fn();
      } catch (const std::exception& e) {
        log::Error("websocket: callback failed", {{"error", e.what()}});
      } catch (...) {
        log::Error("websocket: callback failed");
      }
    });
  }
  if (failed || !state.async_started) co_return true;
  // Wait for the reply, bounded by the write limit and by the shutdown,
  // which cancels the timer after closing the stream.
  while (!c->answer) {
    if (in.write_deadline)
      c->reply_timer.expires_at(*in.write_deadline);
    else
      c->reply_timer.expires_at(Clock::time_point::max());
    auto [e] = co_await c->reply_timer.async_wait(kNoThrow);
    if (c->answer) break;
    if (!e || !c->stream.socket().is_open()) co_return false;
  }
  MergeAnswer(res, std::move(*c->answer));
  c->answer.reset();
  co_return true;
}

// WriteResponse sends the answer within the write limit; false when the
// connection must end.
asio::awaitable<bool> WriteResponse(HttpConn& c, Response& res, const Incoming& in,
                                    bool keep_alive) {
  using namespace internal;
  if (in.write_deadline && Clock::now() >= *in.write_deadline) co_return false;
  Serialize(res, in.breq.version(), keep_alive, c.head);
  SetDeadline(c.stream, in.write_deadline);
  std::array<asio::const_buffer, 2> bufs{asio::buffer(c.head), asio::buffer(res.body)};
  if (in.req.method == "HEAD") bufs[1] = asio::const_buffer();
  auto [we, wn] = co_await asio::async_write(c.stream, bufs, kNoThrow);
  (void)wn;
  co_return !we;
}

}  // namespace

asio::awaitable<void> Server::Impl::ServeConn(std::shared_ptr<HttpConn> c) {
  using namespace internal;
  auto unregister = [this, &c] {
    std::lock_guard lock(mu);
    conns.erase(c);
    cv.notify_all();
  };
  try {
    c->remote = RemoteText(c->stream.socket());
    auto start = Clock::now();
    bool first = true;
    std::optional<Response> fatal;  // an error answer that ends the connection
    for (;;) {
      Incoming in;
      auto got = co_await ReadRequest(*this, *c, first, start, in, fatal);
      first = false;
      if (got != ReadOutcome::kRequest) break;

      Response res;
      DispatchState state;
      bool failed = false;
      if (!co_await Dispatch(*this, c, in, res, state, failed)) break;
      if (failed) {
        fatal = PlainError(500, "Internal Server Error");
        break;
      }
      if (state.ws) {
        unregister();
        co_await Upgrade(c, std::move(in.breq), std::move(in.req), std::move(state.ws));
        co_return;
      }
      bool keep_alive = in.keep_alive && !stopping;
      if (!co_await WriteResponse(*c, res, in, keep_alive) || !keep_alive || stopping) break;
    }
    if (fatal && c->stream.socket().is_open()) {
      Incoming none;
      none.breq.version(11);
      none.write_deadline = Clock::now() + std::chrono::seconds(5);
      co_await WriteResponse(*c, *fatal, none, false);
      co_await LingerClose(c->stream);
    } else {
      beast::error_code ignored;
      c->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      c->stream.close();
    }
  } catch (const std::exception& e) {
    log::Error("http: connection failed", {{"remote", c->remote}, {"error", e.what()}});
    c->stream.close();
  }
  unregister();
}

}  // namespace platform::http
