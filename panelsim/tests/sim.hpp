#pragma once
// A running panelsim for the end-to-end tests, with the clients a test needs:
// HTTP through the platform client, Modbus through libmodbus (a peer we did
// not write), writing text the way the display service does.

#include <modbus/modbus.h>

#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/context.hpp"
#include "platform/cp866.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/tcp_probe.hpp"
#include "tests/support/support.hpp"

namespace panelsim::testing {

using platform::json::Json;

struct HttpAnswer {
  int status = 0;
  platform::http::Headers headers;
  std::string body;
  Json Parsed() const { return platform::json::Parse(body).value_or(Json()); }
};

class Sim {
 public:
  // modbus_host: the loopback address the display answers Modbus on (a
  // test that needs two displays gives them two addresses).
  explicit Sim(std::vector<std::string> extra = {}, std::string modbus_host = "127.0.0.1")
      : modbus_port_(testsupport::FreePort()), http_port_(testsupport::FreePort()) {
    std::vector<std::string> args = {"-http-host",   "127.0.0.1",
                                     "-modbus-host", modbus_host,
                                     "-http-port",   std::to_string(http_port_),
                                     "-modbus-port", std::to_string(modbus_port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<testsupport::Process>(testsupport::BinaryPath("panelsim"), args);
    bool up = testsupport::WaitForPort(http_port_);
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         up && !platform::ProbeTCP(modbus_host, modbus_port_, std::chrono::seconds(1));) {
      if (std::chrono::steady_clock::now() >= until) up = false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!up) throw std::runtime_error("panelsim did not start:\n" + proc_->Output());
  }

  int ModbusPort() const { return modbus_port_; }
  int HttpPort() const { return http_port_; }
  testsupport::Process& Proc() { return *proc_; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(http_port_) + path;
  }

  HttpAnswer Do(const std::string& method, const std::string& path, const std::string& body = "") {
    platform::http::ClientRequest req;
    req.method = method;
    req.url = Url(path);
    req.body = body;
    if (!body.empty()) req.headers.Set("Content-Type", "application/json");
    req.timeout = std::chrono::seconds(10);
    auto r = platform::http::Do(platform::Context::Background(), req);
    if (!r) throw std::runtime_error(method + " " + path + ": " + r.error().Message());
    return HttpAnswer{r->status, r->headers, r->body};
  }
  Json GetJson(const std::string& path) { return Do("GET", path).Parsed(); }

 private:
  int modbus_port_;
  int http_port_;
  std::unique_ptr<testsupport::Process> proc_;
};

// Modbus is a libmodbus client on one connection, unit 247.
class Modbus {
 public:
  explicit Modbus(int port, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    ctx_ = modbus_new_tcp("127.0.0.1", port);
    modbus_set_error_recovery(ctx_, MODBUS_ERROR_RECOVERY_NONE);
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    modbus_set_response_timeout(ctx_, uint32_t(us / 1000000), uint32_t(us % 1000000));
    modbus_set_slave(ctx_, 247);
    if (modbus_connect(ctx_) != 0) throw std::runtime_error("modbus connect failed");
  }
  ~Modbus() {
    modbus_close(ctx_);
    modbus_free(ctx_);
  }
  Modbus(const Modbus&) = delete;
  Modbus& operator=(const Modbus&) = delete;

  // Write is one request of function 16 with quantity 1; the errno text on
  // failure, empty on success.
  std::string Write(uint16_t addr, uint16_t value) {
    if (modbus_write_registers(ctx_, addr, 1, &value) == 1) return "";
    return modbus_strerror(errno);
  }
  std::string WriteMany(uint16_t addr, const std::vector<uint16_t>& v) {
    if (modbus_write_registers(ctx_, addr, int(v.size()), v.data()) == int(v.size())) return "";
    return modbus_strerror(errno);
  }
  std::vector<uint16_t> Read(uint16_t addr, int count) {
    std::vector<uint16_t> out(static_cast<size_t>(count));
    if (modbus_read_registers(ctx_, addr, count, out.data()) != count)
      throw std::runtime_error(std::string("modbus read: ") + modbus_strerror(errno));
    return out;
  }
  int LastErrno() const { return errno; }
  modbus_t* Raw() { return ctx_; }

  // ShowText writes a line as the display service does: CP866, two
  // characters per register, one request per register. Returns the number
  // of registers written.
  size_t ShowText(uint16_t first, const std::string& utf8) {
    auto bytes = platform::cp866::Utf8ToCP866(utf8).value();
    size_t n = 0;
    for (size_t i = 0; i < bytes.size(); i += 2, ++n) {
      uint16_t hi = uint8_t(bytes[i]);
      uint16_t lo = i + 1 < bytes.size() ? uint8_t(bytes[i + 1]) : 0;
      auto err = Write(uint16_t(first + n), uint16_t(hi << 8 | lo));
      if (!err.empty()) throw std::runtime_error("write: " + err);
    }
    return n;
  }

 private:
  modbus_t* ctx_ = nullptr;
};

// WaitUntil polls cond for up to 10 s.
template <typename F>
bool WaitUntil(F cond) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

}  // namespace panelsim::testing
