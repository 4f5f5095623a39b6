#pragma once
// A fake telemetry endpoint for the reporter tests: a real HTTP server on a
// loopback port that records every report (body un-gzipped) and answers
// with a chosen status and text.

#include <zlib.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/context.hpp"
#include "platform/http.hpp"

namespace telemetry_test {

inline std::string Gunzip(const std::string& in) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return {};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = uInt(in.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : std::string();
}

struct Report {
  std::string target;
  platform::http::Headers headers;
  std::string json;  // the decompressed body
};

class FakeEndpoint {
 public:
  FakeEndpoint() : ctx_(platform::Context::WithCancel(platform::Context::Background())) {
    auto router = std::make_shared<platform::http::Router>();
    router->Handle("POST", "/v1/report",
                   [this](platform::http::Request& req, platform::http::Response& res) {
                     std::lock_guard lock(mu_);
                     reports_.push_back({req.target, req.headers, Gunzip(req.body)});
                     res.Set(status_, "text/plain", answer_);
                   });
    server_ = std::make_unique<platform::http::Server>(router);
    auto r = server_->Listen("127.0.0.1", 0);
    if (!r) throw std::runtime_error(r.error().Message());
    thread_ = std::thread([this] { (void)server_->Serve(ctx_); });
  }
  ~FakeEndpoint() {
    ctx_.Cancel();
    thread_.join();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }
  void Answer(int status, std::string text) {
    std::lock_guard lock(mu_);
    status_ = status;
    answer_ = std::move(text);
  }
  std::vector<Report> Reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }

 private:
  platform::Context ctx_;
  std::unique_ptr<platform::http::Server> server_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Report> reports_;
  int status_ = 200;
  std::string answer_ = "ok";
};

}  // namespace telemetry_test
