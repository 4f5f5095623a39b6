#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "platform/context.hpp"
#include "platform/http.hpp"
#include "slotd/src/config/config.hpp"
#include "tests/support/support.hpp"

namespace {

// Serves configuration documents on a loopback port.
class ConfigServer {
 public:
  ConfigServer() : ctx_(platform::Context::WithCancel(platform::Context::Background())) {
    auto r = std::make_shared<platform::http::Router>();
    r->Handle("GET", "/config.json", [](platform::http::Request&, platform::http::Response& res) {
      res.Set(200, "application/json", R"({"api_port": 9300, "Telemetry_Enabled": false})");
    });
    r->NotFound([](platform::http::Request&, platform::http::Response& res) {
      res.Set(404, "text/html", "<html><body>404 Not Found</body></html>");
    });
    server_ = std::make_unique<platform::http::Server>(r);
    if (auto l = server_->Listen("127.0.0.1", 0); !l) throw std::runtime_error(l.error().Message());
    thread_ = std::thread([this] { (void)server_->Serve(ctx_); });
  }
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

struct AppConfig {
  explicit AppConfig(const std::string& v) { ::setenv("APP_CONFIG", v.c_str(), 1); }
  ~AppConfig() { ::unsetenv("APP_CONFIG"); }
};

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
  EXPECT_TRUE(c.error().Message().starts_with("config parse: ")) << c.error().Message();
}

TEST(SlotdConfigURL, UnreachableURLFailsTheLoad) {
  AppConfig env("http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/c.json");
  auto c = slotd::config::Load();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Message().starts_with("config load: ")) << c.error().Message();
}
