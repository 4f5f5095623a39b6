// HTTP client: one exchange per call, run as a coroutine on an io_context
// on the calling thread, on a fresh connection or on the one a Session keeps
// open. One timer bounds the whole exchange; the caller's context can end it
// sooner.

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <mutex>

#include "platform/http_client.hpp"

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Turns a request into a response, or into an error text that names the operation and URL. The
// entry points parse the URL into a Target and hand it with a Conn to an Exchange, whose Run
// drives the coroutine Main: connect, handshake for https, then Talk sends the request and reads
// the answer. Main leaves its outcome in result_, while the timer and the cancel hook set a flag
// and close the socket, so Run looks at the flags before the result. An Exchange runs once; a
// Session makes a new one for each attempt around the Conn it keeps.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr size_t kChunk = 16 * 1024;

// System error texts start lower-case in our messages ("connection refused").
std::string Lower1(std::string s) {
  // tolower needs the value of an unsigned char, so a byte above 0x7F in a localised message has
  // to be cast first.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string OpName(std::string_view method) {
  // "GET" -> "Get", as the error texts name the operation.
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) {
    auto c = static_cast<unsigned char>(method[i]);
    out += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  // Talk sends an empty method as GET, so the error text names it the same way.
  return out.empty() ? "Get" : out;
}

// Brackets an IPv6 address, recognised by its colon, so that the port stays distinct: "::1" and
// 8080 give "[::1]:8080". The result serves both as Conn::origin and in the dial errors.
std::string HostPort(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// The default verifying context is built once: loading the system's trust
// store on every call would cost more than the exchange.
ssl::context& DefaultTlsContext() {
  static std::once_flag once;
  static std::unique_ptr<ssl::context> ctx;
  // Concurrent first calls wait here for one build. If loading the trust store throws, the flag
  // stays unset and the next call builds again.
  std::call_once(once, [] {
    ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    ctx->set_default_verify_paths();
    ctx->set_verify_mode(ssl::verify_peer);
  });
  return *ctx;
}

struct Target {
  bool tls = false;
  std::string host;  // without brackets
  uint16_t port = 0;
  bool explicit_port = false;
  std::string target;  // "/path?query"
  std::optional<std::pair<std::string, std::string>> userinfo;
};

Expected<Target> ParseTarget(const std::string& raw) {
  auto r = boost::urls::parse_uri(raw);
  if (!r) return Fail("parse \"" + raw + "\": " + r.error().message());
  const auto& u = *r;
  Target t;
  std::string scheme = u.scheme();
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "https")
    t.tls = true;
  else if (scheme != "http")
    return Fail("unsupported protocol scheme \"" + scheme + "\"");
  // host() would keep the brackets of an IPv6 literal, which make_address does not accept, so the
  // address is printed from its parsed form.
  if (u.host_type() == boost::urls::host_type::ipv6)
    t.host = u.host_ipv6_address().to_string();
  else
    t.host = u.host();
  if (t.host.empty()) return Fail("http: no Host in request URL");
  if (u.has_port()) {
    t.port = u.port_number();
    t.explicit_port = true;
    if (t.port == 0) return Fail("dial tcp " + HostPort(t.host, 0) + ": invalid port");
  } else {
    t.port = t.tls ? 443 : 80;
  }
  t.target = std::string(u.encoded_path());
  if (t.target.empty()) t.target = "/";
  if (u.has_query()) t.target += "?" + std::string(u.encoded_query());
  if (u.has_userinfo())
    t.userinfo = std::make_pair(std::string(u.user()), std::string(u.password()));
  return t;
}

// Conn: the io_context and socket of one connection. A one-shot exchange
// makes its own; a Session keeps one open between exchanges.
struct Conn {
  // Declared before tcp, which is built on it and must be destroyed first. The hint of 1 says that
  // one thread runs the context; other threads may still post to it.
  asio::io_context ioc{1};
  beast::tcp_stream tcp{ioc};
  std::string origin;  // "host:port" the socket is connected to; empty when closed

  // Main sets origin after a successful connect only, so a socket left open by a failed one does
  // not count.
  bool Open() const { return !origin.empty() && tcp.socket().is_open(); }
  void Close() {
    beast::error_code ec;
    tcp.socket().close(ec);
    origin.clear();
  }
};

class Exchange {
 public:
  // keep_alive: ask the server to keep the connection open and, when conn
  // is already connected to the target, send on it.
  Exchange(const ClientRequest& req, Target t, Conn& conn, bool keep_alive)
      : req_(req),
        t_(std::move(t)),
        conn_(conn),
        ioc_(conn.ioc),
        tcp_(conn.tcp),
        keep_alive_(keep_alive) {}

  // Reusable: the answer was read whole and the server keeps the connection.
  bool Reusable() const { return reusable_ && !timed_out_ && !canceled_; }
  // Answered: the answer's headers arrived (a failure before that on a
  // reused connection may be the server having closed it while idle).
  bool Answered() const { return answered_; }
  bool Reused() const { return reused_; }

  // Arms the timer, hooks the context, spawns Main and runs the io_context until no work is left.
  // The earlier limit wins: a 10 s timeout under a context with 3 s left ends after 3 s.
  // Cancellation is reported before a time-out, and both before a result that arrived anyway.
  Expected<ClientResponse> Run(const Context& ctx) {
    // A timeout of zero or less means no limit of its own; a year keeps the timer code the same
    // and cannot overflow the addition below.
    auto limit = req_.timeout.count() > 0 ? std::chrono::duration_cast<Duration>(req_.timeout)
                                          : Duration(std::chrono::hours(24 * 365));
    Clock::time_point deadline = Clock::now() + limit;
    if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;

    // A Session's io_context stopped when the previous exchange ran out of work, and a stopped
    // context runs nothing until restarted.
    ioc_.restart();
    deadline_timer_.expires_at(deadline);
    deadline_timer_.async_wait([this](beast::error_code ec) {
      // ec is set when the completion handler cancelled the wait; finished_ covers a timer that
      // had already expired and whose handler was queued by then.
      if (ec || finished_) return;
      timed_out_ = true;
      Abort();
    });
    auto on_cancel = ctx.OnDone([this] {
      // Posting keeps the flags and the socket on the thread that runs ioc_, whichever thread
      // calls the hook.
      asio::post(ioc_, [this] {
        if (finished_) return;
        canceled_ = true;
        Abort();
      });
    });
    asio::co_spawn(ioc_, Main(), [this](std::exception_ptr e) {
      finished_ = true;
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          result_ = Fail(std::string("internal error: ") + x.what());
        }
      }
      // The pending wait counts as work: without this, run_for would sit until the deadline even
      // after a fast answer.
      deadline_timer_.cancel();
    });
    // The timer ends the exchange; the margin only guards against a bug.
    ioc_.run_for(std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()) +
                 std::chrono::seconds(5));
    on_cancel.reset();
    if (canceled_) return Fail("context canceled", ErrorKind::kCanceled);
    // Without finished_, run_for reached its own limit while Main was still suspended; that counts
    // as a time-out.
    if (timed_out_ || !finished_) {
      if (ctx.Done() && !ctx.Deadline()) return Fail("context canceled", ErrorKind::kCanceled);
      return Fail("context deadline exceeded", ErrorKind::kDeadline);
    }
    return std::move(result_);
  }

 private:
  // Fails the operation Main is waiting in, so that the coroutine resumes with an error and ends.
  // Once the socket has moved into tls_, closing tcp_ would no longer reach it.
  void Abort() {
    resolver_.cancel();
    if (tls_)
      beast::get_lowest_layer(*tls_).close();
    else
      tcp_.close();
  }

  asio::awaitable<void> Main() {
    const std::string origin = HostPort(t_.host, t_.port);
    reused_ = keep_alive_ && !t_.tls && conn_.origin == origin && conn_.Open();
    if (!reused_) {
      if (conn_.Open()) conn_.Close();
      conn_.origin.clear();
      auto conn = co_await Connect();
      if (!conn) {
        result_ = Fail(conn.error());
        co_return;
      }
      conn_.origin = origin;
    }
    if (!t_.tls) {
      result_ = co_await Talk(tcp_);
      co_return;
    }
    ssl::context* ctx = &DefaultTlsContext();
    // These options need a context of their own, since changing the shared default would alter
    // other calls.
    if (!req_.ca_file.empty() || req_.insecure_skip_verify) {
      own_ctx_.emplace(ssl::context::tls_client);
      beast::error_code ec;
      own_ctx_->set_default_verify_paths(ec);
      if (!req_.ca_file.empty()) {
        own_ctx_->load_verify_file(req_.ca_file, ec);
        if (ec) {
          result_ = Fail("tls: load " + req_.ca_file + ": " + Lower1(ec.message()));
          co_return;
        }
      }
      own_ctx_->set_verify_mode(req_.insecure_skip_verify ? ssl::verify_none : ssl::verify_peer);
      ctx = &*own_ctx_;
    }
    // Moves the connected socket out of the Conn. That suits a one-shot Conn only, which is why
    // Session::Do passes https targets to DoOnce.
    tls_.emplace(std::move(tcp_), *ctx);
    beast::error_code ec;
    asio::ip::make_address(t_.host, ec);
    bool is_ip = !ec;
    if (!is_ip && !SSL_set_tlsext_host_name(tls_->native_handle(), t_.host.c_str())) {
      result_ = Fail("tls: cannot set server name");
      co_return;
    }
    // A valid chain alone would let a certificate issued for another host pass; this also compares
    // its names with t_.host.
    if (!req_.insecure_skip_verify) tls_->set_verify_callback(ssl::host_name_verification(t_.host));
    auto [he] = co_await tls_->async_handshake(ssl::stream_base::client, kNoThrow);
    if (he) {
      // A rejected certificate shows up as a general handshake error. The verify result holds the
      // reason, and X509_V_OK means that something else failed.
      long vr = SSL_get_verify_result(tls_->native_handle());
      if (vr != X509_V_OK)
        result_ = Fail(std::string("tls: failed to verify certificate: x509: ") +
                       X509_verify_cert_error_string(vr));
      else
        result_ = Fail("tls: handshake: " + Lower1(he.message()));
      co_return;
    }
    result_ = co_await Talk(*tls_);
  }

  // Tries the addresses in order until one accepts and otherwise returns the error of the last
  // attempt. An IP literal needs no lookup.
  asio::awaitable<Expected<void>> Connect() {
    std::vector<tcp::endpoint> eps;
    beast::error_code ec;
    auto addr = asio::ip::make_address(t_.host, ec);
    if (!ec) {
      eps.emplace_back(addr, t_.port);
    } else {
      auto [re, results] =
          co_await resolver_.async_resolve(t_.host, std::to_string(t_.port), kNoThrow);
      if (re) {
        std::string why = re == asio::error::host_not_found ||
                                  re == asio::error::host_not_found_try_again ||
                                  re == asio::error::no_data
                              ? "no such host"
                              : Lower1(re.message());
        co_return Fail("dial tcp: lookup " + t_.host + ": " + why);
      }
      for (const auto& r : results) eps.push_back(r.endpoint());
    }
    std::string last;
    for (const auto& ep : eps) {
      auto [ce] = co_await tcp_.async_connect(ep, kNoThrow);
      if (!ce) co_return Expected<void>{};
      last = "dial tcp " + HostPort(ep.address().to_string(), ep.port()) +
             ": connect: " + Lower1(ce.message());
      // After Abort, another async_connect would open the socket again and carry on past the end
      // of the exchange.
      if (timed_out_ || canceled_) break;
      // The next address may be of the other IP family; async_connect opens a closed socket with
      // the protocol of the endpoint it is given.
      tcp_.close();
    }
    co_return Fail(last.empty() ? "dial tcp: no address" : last);
  }

  template <typename Stream>
  asio::awaitable<Expected<ClientResponse>> Talk(Stream& s) {
    bhttp::request<bhttp::string_body> out;
    out.method_string(req_.method.empty() ? "GET" : req_.method);
    out.target(t_.target);
    out.version(11);
    std::string host = t_.host.find(':') != std::string::npos ? "[" + t_.host + "]" : t_.host;
    if (t_.explicit_port) host += ":" + std::to_string(t_.port);
    out.set(bhttp::field::host, host);
    // insert keeps repeated fields, whereas the caller's Host has to replace the one set above.
    for (const auto& [k, v] : req_.headers.All()) {
      if (beast::iequals(k, "Host"))
        out.set(bhttp::field::host, v);
      else
        out.insert(k, v);
    }
    // Credentials in the request win over those in the URL, and an Authorization header from the
    // caller wins over both.
    auto auth = req_.basic_auth ? req_.basic_auth : t_.userinfo;
    if (auth && !req_.headers.Has("Authorization"))
      out.set(bhttp::field::authorization,
              "Basic " + Base64Encode(auth->first + ":" + auth->second));
    if (!req_.headers.Has("Connection"))
      out.set(bhttp::field::connection, keep_alive_ ? "keep-alive" : "close");
    out.body() = req_.body;
    // Derives the length fields from the body, so it must follow the assignment.
    out.prepare_payload();

    auto [we, wn] = co_await bhttp::async_write(s, out, kNoThrow);
    (void)wn;
    if (we) co_return Fail("write: " + Lower1(we.message()));

    beast::flat_buffer buf;
    bhttp::response_parser<bhttp::buffer_body> p;
    p.header_limit(1 << 20);
    // A parser limit would turn a long body into an error; the loop below stops at max_body
    // instead.
    p.body_limit(boost::none);
    auto [he, hn] = co_await bhttp::async_read_header(s, buf, p, kNoThrow);
    (void)hn;
    if (he) co_return Fail(ReadError(he, false));
    answered_ = true;

    ClientResponse res;
    res.status = static_cast<int>(p.get().result_int());
    for (const auto& f : p.get()) res.headers.Add(f.name_string(), f.value());
    std::vector<char> chunk(kChunk);
    while (!p.is_done() && res.body.size() < req_.max_body) {
      p.get().body().data = chunk.data();
      p.get().body().size = chunk.size();
      auto [be, bn] = co_await bhttp::async_read(s, buf, p, kNoThrow);
      (void)bn;
      // size now holds the unused room: 16384 offered and 16000 left means 384 bytes arrived.
      size_t got = chunk.size() - p.get().body().size;
      // With max_body 20000, a full first chunk of 16384 leaves room for 3616 bytes of the second,
      // and then the loop ends.
      res.body.append(chunk.data(), std::min(got, req_.max_body - res.body.size()));
      // The chunk is full, which is no failure: the next round offers it again.
      if (be == bhttp::error::need_buffer) continue;
      // A body with neither chunks nor a length ends when the peer closes, possibly without a TLS
      // closing alert. With either of them, the same truncation means lost data and fails below.
      if (be == ssl::error::stream_truncated && !p.chunked() && !p.content_length()) break;
      if (be) co_return Fail(ReadError(be, true));
    }
    // A body cut at max_body leaves its rest on the socket, where the next exchange would take it
    // for an answer. Bytes left in buf rule out reuse too, since buf ends with this call.
    reusable_ = p.is_done() && p.keep_alive() && buf.size() == 0;
    co_return res;
  }

  // end_of_stream means the peer closed between messages, hence the plain "EOF" while waiting for
  // headers; a close after part of a message is "unexpected EOF".
  static std::string ReadError(const beast::error_code& ec, bool in_body) {
    if (ec == bhttp::error::end_of_stream) return in_body ? "unexpected EOF" : "EOF";
    if (ec == bhttp::error::partial_message || ec == asio::error::eof ||
        ec == ssl::error::stream_truncated)
      return "unexpected EOF";
    // The HTTP parse errors share one category; bad_version merely serves to name it.
    if (ec.category() == beast::error_code(bhttp::error::bad_version).category())
      return "malformed HTTP response: " + ec.message();
    return "read: " + Lower1(ec.message());
  }

  const ClientRequest& req_;
  Target t_;
  Conn& conn_;
  asio::io_context& ioc_;
  beast::tcp_stream& tcp_;
  const bool keep_alive_;
  bool reused_ = false;
  bool answered_ = false;
  bool reusable_ = false;
  // Must stay below ioc_: members are initialised in declaration order, and the resolver and the
  // timer are built from that reference.
  tcp::resolver resolver_{ioc_};
  std::optional<ssl::context> own_ctx_;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls_;
  asio::steady_timer deadline_timer_{ioc_};
  bool timed_out_ = false;
  bool canceled_ = false;
  bool finished_ = false;
  Expected<ClientResponse> result_ = Fail("no answer");
};

}  // namespace

namespace {

Expected<ClientResponse> DoOnce(const Context& ctx, const ClientRequest& req) {
  std::string prefix = OpName(req.method) + " \"" + req.url + "\"";
  if (auto err = ctx.Err()) return Wrap(prefix, *err);
  auto target = ParseTarget(req.url);
  if (!target) return Wrap(prefix, target.error());
  Conn conn;
  Exchange ex(req, std::move(*target), conn, false);
  auto r = ex.Run(ctx);
  if (!r) return Wrap(prefix, r.error());
  return r;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Gives host and port as written, so "h" and "h:80" differ; a URL that does not parse gives an
// empty string.
std::string HostOf(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  return u ? std::string(u->encoded_host_and_port()) : std::string();
}

}  // namespace

Expected<void> ValidateURL(const std::string& url) {
  auto target = ParseTarget(url);
  if (!target) return std::unexpected(target.error());
  return {};
}

// Each hop is a DoOnce with the rewritten request cur. With max_redirects 1, the redirect at hops
// 0 is followed and another at hops 1 fails. A redirect status without a Location is returned as
// an ordinary answer.
Expected<ClientResponse> Do(const Context& ctx, const ClientRequest& req) {
  if (req.max_redirects <= 0) return DoOnce(ctx, req);
  // One limit for the whole chain, as for a single exchange.
  Context chain = req.timeout.count() > 0 ? Context::WithTimeout(ctx, req.timeout) : ctx;
  ClientRequest cur = req;
  for (int hops = 0;; ++hops) {
    auto res = DoOnce(chain, cur);
    if (!res || !IsRedirect(res->status)) return res;
    std::string location = res->headers.Get("Location");
    if (location.empty()) return res;
    std::string prefix = OpName(cur.method) + " \"" + cur.url + "\"";
    if (hops >= req.max_redirects)
      return Fail(prefix + ": stopped after " + std::to_string(req.max_redirects) + " redirects");
    auto base = boost::urls::parse_uri(cur.url);
    auto ref = boost::urls::parse_uri_reference(location);
    if (!base || !ref)
      return Fail(prefix + ": failed to parse Location header \"" + location + "\"");
    boost::urls::url next;
    if (auto r = boost::urls::resolve(*base, *ref, next); !r)
      return Fail(prefix + ": failed to parse Location header \"" + location + "\"");
    std::string next_url(next.buffer());
    if (HostOf(next_url) != HostOf(cur.url)) cur.basic_auth.reset();
    // IsRedirect leaves only 301, 302 and 303 in this range. The headers that described the
    // dropped body go with it.
    if (res->status <= 303 && cur.method != "HEAD") {
      cur.method = "GET";
      cur.body.clear();
      cur.headers.Del("Content-Type");
      cur.headers.Del("Content-Encoding");
      cur.headers.Del("Content-Length");
    }
    cur.url = std::move(next_url);
  }
}

struct Session::Impl {
  Conn conn;
};

Session::Session() : impl_(std::make_unique<Impl>()) {}
Session::~Session() { Close(); }

void Session::Close() {
  if (impl_->conn.tcp.socket().is_open()) impl_->conn.Close();
}

Expected<ClientResponse> Session::Do(const Context& ctx, const ClientRequest& req) {
  std::string prefix = OpName(req.method) + " \"" + req.url + "\"";
  if (auto err = ctx.Err()) return Wrap(prefix, *err);
  auto target = ParseTarget(req.url);
  if (!target) return Wrap(prefix, target.error());
  if (target->tls) return DoOnce(ctx, req);
  // The whole call, a second attempt included, stays within one limit.
  Context limited = req.timeout.count() > 0 ? Context::WithTimeout(ctx, req.timeout) : ctx;
  const bool idempotent = req.method.empty() || req.method == "GET" || req.method == "HEAD";
  for (int attempt = 0;; ++attempt) {
    // The target is copied because a second attempt needs it again, while both attempts share the
    // Conn.
    Exchange ex(req, *target, impl_->conn, true);
    auto r = ex.Run(limited);
    if (r && ex.Reusable()) return r;
    // Closing also clears the origin, so a second attempt connects anew. An answer whose
    // connection cannot be kept is still returned after this.
    impl_->conn.Close();
    if (r) return r;
    // A connection the server closed while it lay idle fails before any
    // answer; a request that may be repeated goes once more on a new one.
    if (attempt == 0 && ex.Reused() && !ex.Answered() && idempotent && !limited.Done()) continue;
    return Wrap(prefix, r.error());
  }
}

Expected<ClientResponse> Get(const Context& ctx, const std::string& url,
                             std::chrono::milliseconds timeout) {
  ClientRequest req;
  req.url = url;
  req.timeout = timeout;
  return Do(ctx, req);
}

}  // namespace platform::http
