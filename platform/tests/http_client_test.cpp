/*
 * Tests the HTTP client against small servers on the loopback interface: one that never answers, a
 * TLS server with scripted replies, and one that counts its connections. The single-call tests
 * cover timeouts, cancellation, error texts, certificates and redirects. The Session tests then
 * use the connection count to tell reuse from reconnection, which the replies alone would not
 * reveal.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/http_client.hpp"
#include "tests/support/support.hpp"
#include "tests/support/tls_server.hpp"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ListenLoopback opens a listening socket on a free loopback port.
inline int ListenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zero initialisation leaves the port at 0, which makes bind pick a free one; getsockname then
  // reads back the choice. The caller owns the returned descriptor.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 16);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// SilentListener accepts connections into its backlog and never answers.
class SilentListener {
 public:
  // The kernel completes handshakes for the backlog without an accept call, so a client connects
  // successfully and then waits for an answer.
  SilentListener() { fd_ = ListenLoopback(port_); }
  ~SilentListener() { ::close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_;
  int port_;
};

std::string Url(int port, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

TEST(HttpClientTest, TimeoutAgainstASilentServer) {
  SilentListener l;
  auto url = Url(l.Port(), "/x");
  auto r = Get(Context::Background(), url, 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Get \"" + url + "\": context deadline exceeded");
  EXPECT_EQ(r.error().Kind(), ErrorKind::kDeadline);
}

TEST(HttpClientTest, ContextEndsTheExchange) {
  SilentListener l;
  auto url = Url(l.Port(), "/x");
  {
    auto ctx = Context::WithCancel(Context::Background());
    std::thread t([&] {
      // The delay lets the request get under way, so the cancel interrupts an exchange instead of
      // preceding it.
      std::this_thread::sleep_for(200ms);
      ctx.Cancel();
    });
    ClientRequest req;
    req.method = "POST";
    req.url = url;
    auto r = Do(ctx, req);
    // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable would terminate the process.
    t.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "Post \"" + url + "\": context canceled");
    EXPECT_EQ(r.error().Kind(), ErrorKind::kCanceled);
  }
  {
    auto ctx = Context::WithTimeout(Context::Background(), 200ms);
    // The context's 200ms is shorter than the 30s limit, so the context has to be what ends the
    // call.
    auto r = Get(ctx, url, 30s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "Get \"" + url + "\": context deadline exceeded");
    EXPECT_EQ(r.error().Kind(), ErrorKind::kDeadline);
  }
  {
    auto ctx = Context::WithCancel(Context::Background());
    // Cancelled before the call, so the request must fail as canceled even though the server could
    // be reached.
    ctx.Cancel();
    auto r = Get(ctx, url, 30s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Kind(), ErrorKind::kCanceled);
  }
}

TEST(HttpClientTest, ErrorTexts) {
  int port = testsupport::FreePort();
  auto url = Url(port, "/x");
  auto r = Get(Context::Background(), url, 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Get \"" + url + "\": dial tcp 127.0.0.1:" + std::to_string(port) +
                                     ": connect: connection refused");

  ClientRequest del;
  // The error text writes the method as "Delete", and the scheme is refused with no dial error in
  // the message.
  del.method = "DELETE";
  del.url = "ftp://127.0.0.1/x";
  r = Do(Context::Background(), del);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "Delete \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");

  r = Get(Context::Background(), "not a url", 1s);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("Get \"not a url\": parse \"not a url\": "));

  const std::string host = testsupport::UnresolvableHost();
  r = Get(Context::Background(), "http://" + host + "/x", 5s);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(),
              StartsWith("Get \"http://" + host + "/x\": dial tcp: lookup " + host + ": "));
}

TEST(HttpClientTest, HttpsWithATrustedSelfSignedCertificate) {
  // The reply reveals whether the expected credentials arrived, so the body is enough to check
  // what the client sent.
  testsupport::TlsTestServer tls([](const std::string& req) {
    std::string body =
        req.find("Authorization: Basic dTpw") != std::string::npos ? "authorized" : "anonymous";
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  });
  std::string port = std::to_string(tls.Port());

  ClientRequest req;
  req.url = "https://127.0.0.1:" + port + "/secure?q=1";
  req.ca_file = tls.CaFile();
  req.basic_auth = std::make_pair("u", "p");
  auto r = Do(Context::Background(), req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "authorized");
  auto seen = tls.Requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_THAT(seen.back(), StartsWith("GET /secure?q=1 HTTP/1.1\r\n"));
  EXPECT_THAT(seen.back(), HasSubstr("Host: 127.0.0.1:" + port + "\r\n"));

  // By name: SNI and host name verification against the DNS entry.
  req.url = "https://localhost:" + port + "/";
  // The request is reused with its CA file still set; dropping the credentials is what changes the
  // reply to "anonymous".
  req.basic_auth.reset();
  r = Do(Context::Background(), req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "anonymous");

  // Not trusted without the certificate.
  ClientRequest untrusted;
  untrusted.url = "https://127.0.0.1:" + port + "/";
  r = Do(Context::Background(), untrusted);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr(": tls: failed to verify certificate: "));

  // The same request that just failed now succeeds, so certificate checking was the sole obstacle.
  untrusted.insecure_skip_verify = true;
  r = Do(Context::Background(), untrusted);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
}

TEST(HttpClientTest, FollowsRedirectsWhenAsked) {
  // Each path answers as the table says; /echo shows what finally arrived.
  testsupport::TlsTestServer tls([](const std::string& req) {
    // Takes the text between the first two spaces of the request line: "GET /rel HTTP/1.1" gives
    // "/rel".
    auto path = req.substr(req.find(' ') + 1);
    path = path.substr(0, path.find(' '));
    auto redirect = [](int code, const std::string& to) {
      return "HTTP/1.1 " + std::to_string(code) + " Moved\r\nLocation: " + to +
             "\r\nContent-Length: 0\r\n\r\n";
    };
    // Without a leading slash the target is resolved against the current path, so "/rel" leads to
    // "/echo?from=rel".
    if (path == "/rel") return redirect(302, "echo?from=rel");
    if (path == "/see-other") return redirect(303, "/echo");
    if (path == "/temporary") return redirect(307, "/echo");
    if (path == "/loop") return redirect(301, "/loop");
    if (path.starts_with("/other-host")) {
      std::string port = req.substr(req.find("Host: 127.0.0.1:") + 16);
      return redirect(308, "https://localhost:" + port.substr(0, port.find('\r')) + "/echo");
    }
    std::string method = req.substr(0, req.find(' '));
    std::string body = req.substr(req.find("\r\n\r\n") + 4);
    std::string text = method + " " + path + " auth=" +
                       (req.find("Authorization: Basic") != std::string::npos ? "yes" : "no") +
                       " body=" + body;
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
  });
  std::string base = "https://127.0.0.1:" + std::to_string(tls.Port());

  struct Case {
    std::string method, path;
    int max_redirects;
    std::string want_body;  // empty: want_status applies
    int want_status;
  };
  // A 303 turns the POST into a GET without a body, while 307 and 308 repeat the method and
  // payload. Credentials follow a redirect on the same host but are dropped when the host changes.
  for (const auto& c : std::vector<Case>{
           {"GET", "/rel", 10, "GET /echo?from=rel auth=yes body=", 0},
           {"POST", "/see-other", 10, "GET /echo auth=yes body=", 0},
           {"POST", "/temporary", 10, "POST /echo auth=yes body=payload", 0},
           {"POST", "/other-host", 10, "POST /echo auth=no body=payload", 0},
           {"GET", "/rel", 0, "", 302},  // not asked: the first answer stands
       }) {
    SCOPED_TRACE(c.method + " " + c.path);
    ClientRequest req;
    req.method = c.method;
    req.url = base + c.path;
    req.ca_file = tls.CaFile();
    req.basic_auth = std::make_pair("u", "p");
    if (c.method == "POST") req.body = "payload";
    req.max_redirects = c.max_redirects;
    auto r = Do(Context::Background(), req);
    ASSERT_TRUE(r) << r.error().Message();
    if (c.want_body.empty()) {
      EXPECT_EQ(r->status, c.want_status);
    } else {
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, c.want_body);
    }
  }

  ClientRequest loop;
  loop.url = base + "/loop";
  loop.ca_file = tls.CaFile();
  // The loop never reaches an answer, so the limit must end it with an error, here after three
  // redirects.
  loop.max_redirects = 3;
  auto r = Do(Context::Background(), loop);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Get \"" + base + "/loop\": stopped after 3 redirects");
}

}  // namespace
}  // namespace platform::http

namespace platform::http {
namespace {

// KeepAliveServer answers every request on a connection with "ok" and
// counts the connections it accepted; with close_after_answer it drops each
// connection right after answering, as a server does with idle connections.
class KeepAliveServer {
 public:
  explicit KeepAliveServer(bool close_after_answer) : close_(close_after_answer) {
    // The socket must be listening before the thread starts, because Serve uses fd_ at once.
    fd_ = ListenLoopback(port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~KeepAliveServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Shutting the socket down makes a blocked accept fail, which ends Serve. The join would hang
    // while Serve still reads from an open client connection, so clients must be gone first.
    thread_.join();
  }
  int Port() const { return port_; }
  int Accepted() const { return accepted_.load(); }

 private:
  void Serve() {
    // Serves one connection at a time; a second client stays in the backlog until the current one
    // closes.
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++accepted_;
      std::string buf;
      char tmp[4096];
      for (;;) {
        auto end = buf.find("\r\n\r\n");
        // A read may deliver part of a request, so bytes are collected until the blank line that
        // ends the headers. Bodies are not handled, so requests must come without one.
        if (end == std::string::npos) {
          ssize_t n = ::read(c, tmp, sizeof tmp);
          if (n <= 0) break;
          buf.append(tmp, size_t(n));
          continue;
        }
        // Removes just the answered request and keeps bytes of a following one that arrived in the
        // same read.
        buf.erase(0, end + 4);
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        (void)!::write(c, answer.data(), answer.size());
        if (close_) break;
      }
      ::close(c);
    }
  }
  int fd_;
  int port_;
  bool close_;
  // Atomic because the test reads it while the server thread may be counting.
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

TEST(HttpSessionTest, KeepsOneConnectionAcrossRequests) {
  KeepAliveServer srv(false);
  // Declared after the server so that it is destroyed first; its kept connection must not outlive
  // the point where the server joins its thread.
  Session s;
  for (int i = 0; i < 5; ++i) {
    ClientRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(srv.Port()) + "/protect/rb0n.cgi";
    req.basic_auth = std::make_pair("admin", "secret");
    auto r = s.Do(Context::Background(), req);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->body, "ok");
  }
  EXPECT_EQ(srv.Accepted(), 1);
}

TEST(HttpSessionTest, ConnectionClosedByTheServerIsReplacedUnseen) {
  KeepAliveServer srv(true);
  Session s;
  for (int i = 0; i < 4; ++i) {
    ClientRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(srv.Port()) + "/";
    auto r = s.Do(Context::Background(), req);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->body, "ok");
  }
  // Four connections for four successful requests show that the session reconnected each time
  // without reporting an error.
  EXPECT_EQ(srv.Accepted(), 4);
  // Nothing listening any more: the error names the request as Do's does.
  ClientRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/";
  auto r = s.Do(Context::Background(), req);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), StartsWith("Get \"" + req.url + "\": dial tcp"));
}

}  // namespace
}  // namespace platform::http
