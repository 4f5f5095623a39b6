/*
 * Checks how slotd::config::Load behaves when APP_CONFIG names an http or https URL. The tests
 * point the variable at a loopback endpoint through a scoped setter, call Load, and look at the
 * parsed fields or at the prefix of the error, which tells a failed fetch ("config load: ") from a
 * body that is no configuration ("config parse: "). The variable belongs to the whole process, so
 * the setter has to stay alive until Load returns. A fetched configuration has an empty
 * config_path, and saving to that path succeeds.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "platform/context.hpp"
#include "platform/http.hpp"
#include "slotd/src/config/config.hpp"
#include "tests/support/support.hpp"
#include "tests/support/tls_server.hpp"

namespace {

// Serves configuration documents on a loopback port.
class ConfigServer {
 public:
  ConfigServer() : ctx_(platform::Context::WithCancel(platform::Context::Background())) {
    auto r = std::make_shared<platform::http::Router>();
    r->Handle("GET", "/config.json", [](platform::http::Request&, platform::http::Response& res) {
      res.Set(200, "application/json", R"({"api_port": 9300, "Telemetry_Enabled": false})");
    });
    r->Handle("GET", "/moved", [](platform::http::Request&, platform::http::Response& res) {
      res.headers.Set("Location", "/config.json");
      res.Set(302, "text/html", "<a href=\"/config.json\">Found</a>");
    });
    r->NotFound([](platform::http::Request&, platform::http::Response& res) {
      res.Set(404, "text/html", "<html><body>404 Not Found</body></html>");
    });
    server_ = std::make_unique<platform::http::Server>(r);
    // Port 0 lets the kernel choose a free port. Listening before the thread starts means URL()
    // already knows the port, and a connection made before Serve runs waits in the backlog.
    if (auto l = server_->Listen("127.0.0.1", 0); !l) throw std::runtime_error(l.error().Message());
    thread_ = std::thread([this] { (void)server_->Serve(ctx_); });
  }
  // The cancel has to come before the join: Serve runs on ctx_, and joining first would wait on a
  // server nobody has told to stop.
  ~ConfigServer() {
    ctx_.Cancel();
    thread_.join();
  }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + path;
  }

 private:
  platform::Context ctx_;
  std::unique_ptr<platform::http::Server> server_;
  std::thread thread_;
};

// Sets APP_CONFIG for one scope. The destructor removes the variable and does not bring back an
// earlier value.
struct AppConfig {
  explicit AppConfig(const std::string& v) { ::setenv("APP_CONFIG", v.c_str(), 1); }
  ~AppConfig() { ::unsetenv("APP_CONFIG"); }
};

std::string Reply(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

TEST(SlotdConfigURL, FetchedDocumentHasNoPath) {
  ConfigServer srv;
  AppConfig env(srv.URL("/config.json"));
  auto c = slotd::config::Load();
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->api_port, 9300);
  EXPECT_FALSE(c->telemetry_enabled);
  EXPECT_EQ(c->config_path, "");
  // Saves are silent no-ops.
  EXPECT_TRUE(slotd::config::SaveConfig(c->config_path, *c));
}

TEST(SlotdConfigURL, ErrorPageFailsTheParse) {
  ConfigServer srv;
  AppConfig env(srv.URL("/missing.json"));
  auto c = slotd::config::Load();
  ASSERT_FALSE(c);
  // Load hands the 404 page to the parser, so the HTML body is what fails here, not the status.
  EXPECT_TRUE(c.error().Message().starts_with("config parse: ")) << c.error().Message();
}

TEST(SlotdConfigURL, UnreachableURLFailsTheLoad) {
  AppConfig env("http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/c.json");
  auto c = slotd::config::Load();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Message().starts_with("config load: ")) << c.error().Message();
}

TEST(SlotdConfigURL, RedirectIsFollowed) {
  ConfigServer srv;
  AppConfig env(srv.URL("/moved"));
  auto c = slotd::config::Load();
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->api_port, 9300);
  EXPECT_EQ(c->config_path, "");
}

void FetchOverHttps() {
  testsupport::TlsTestServer tls([](const std::string& req) {
    // The space after the path makes the match exact: "GET /slotd.json HTTP/1.1" passes, "GET
    // /slotd.json5 HTTP/1.1" does not.
    if (req.starts_with("GET /slotd.json "))
      return Reply(200, R"({"api_port": 9400, "demo": true})");
    return Reply(404, "<html>404 page not found</html>");
  });
  // The service trusts what the system trusts; point the system's trust
  // file at the test certificate.
  ::setenv("SSL_CERT_FILE", tls.CaFile().c_str(), 1);
  std::string base = "https://127.0.0.1:" + std::to_string(tls.Port());
  {
    AppConfig env(base + "/slotd.json");
    auto c = slotd::config::Load();
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ(c->api_port, 9400);
    EXPECT_TRUE(c->demo);
    EXPECT_EQ(c->config_path, "");
    EXPECT_TRUE(slotd::config::SaveConfig(c->config_path, *c));
    EXPECT_TRUE(slotd::config::SaveControllers(c->config_path, c->controllers));
  }
  {
    AppConfig env(base + "/missing.json");
    auto c = slotd::config::Load();
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().Message().starts_with("config parse: ")) << c.error().Message();
  }
  ::unsetenv("SSL_CERT_FILE");
}

TEST(SlotdConfigURL, HttpsSourceIsFetchedAndNeverSaved) {
  // The system's trust store is loaded once per process, at the first https
  // exchange: the fetch runs in a fresh process of its own, which reads the
  // trust file the fetch names whatever ran before it in this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Failed expectations in the child process are not counted in the parent, so the child turns
  // them into exit code 1 and the parent checks for 0.
  EXPECT_EXIT(
      {
        FetchOverHttps();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SlotdConfigURL, SilentServerHitsTheFiveSecondLimit) {
  // Accepts and never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The kernel completes connections from the backlog without an accept, so the client connects
  // and then waits for a reply.
  ASSERT_EQ(::listen(fd, 4), 0);
  // The bind asked for port 0, so the port actually chosen has to be read back before the URL is
  // built.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  AppConfig env("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/c.json");
  auto c = slotd::config::Load();
  ::close(fd);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Message().starts_with("config load: Get ")) << c.error().Message();
  EXPECT_TRUE(c.error().Message().ends_with("context deadline exceeded")) << c.error().Message();
}
