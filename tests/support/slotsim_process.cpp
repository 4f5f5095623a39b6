/*
 * Owns a slotsim child process and wraps its HTTP API for tests. The constructor settles on two
 * different ports and each Start passes the same ones, so clients can reconnect after a Stop.
 * proc_ is set just while a child is managed, and Start, Stop and Output branch on it. Get and
 * Post share one blocking request helper that turns failures into exceptions.
 */
#include "tests/support/slotsim_process.hpp"

#include <csignal>
#include <stdexcept>

#include "platform/http_client.hpp"

namespace testsupport {

// The two ports are drawn independently, so the second is drawn again until it differs from the
// first.
SlotsimProcess::SlotsimProcess(Options opts)
    : opts_(std::move(opts)), modbus_port_(FreePort()), http_port_(FreePort()) {
  while (http_port_ == modbus_port_) http_port_ = FreePort();
  Start();
}

SlotsimProcess::~SlotsimProcess() { Stop(); }

std::string SlotsimProcess::BaseURL() const {
  return "http://127.0.0.1:" + std::to_string(http_port_);
}

void SlotsimProcess::Start() {
  if (proc_) return;
  proc_ = std::make_unique<Process>(
      BinaryPath("slotsim"),
      std::vector<std::string>{"-host", "127.0.0.1", "-modbus-port", std::to_string(modbus_port_),
                               "-http-port", std::to_string(http_port_), "-units", opts_.units,
                               "-device-type", opts_.device_type, "-delay",
                               std::to_string(opts_.delay_ms), "-error-rate",
                               std::to_string(opts_.error_rate_percent)});
  // A sanitizer build starting on a loaded machine can take well over ten seconds.
  if (!WaitForPort(modbus_port_, std::chrono::seconds(30)) ||
      !WaitForPort(http_port_, std::chrono::seconds(30))) {
    // The output is copied first because reset destroys the Process it is read from.
    std::string out = proc_->Output();
    proc_.reset();
    throw std::runtime_error("slotsim did not start: " + out);
  }
}

int SlotsimProcess::Stop() {
  if (!proc_) return 0;
  proc_->Signal(SIGTERM);
  int status = proc_->Wait(std::chrono::seconds(10));
  // A negative status means no exit within ten seconds; the caller then gets -1.
  if (status < 0) {
    proc_->Signal(SIGKILL);
    status = -1;
  }
  // Saved before proc_ goes, since Output returns an empty string once there is no process.
  last_output_ = proc_->Output();
  proc_.reset();
  return status;
}

std::string SlotsimProcess::Output() const { return proc_ ? proc_->Output() : std::string(); }

namespace {

std::string Exchange(const std::string& method, const std::string& url, const std::string& body) {
  platform::http::ClientRequest req;
  req.method = method;
  req.url = url;
  req.body = body;
  // A GET passes an empty body and so sends no content type.
  if (!body.empty()) req.headers.Set("Content-Type", "application/json");
  req.timeout = std::chrono::seconds(10);
  auto res = platform::http::Do(platform::Context::Background(), req);
  if (!res) throw std::runtime_error(method + " " + url + ": " + res.error().Message());
  // Other success codes, such as 204, throw as well.
  if (res->status != 200)
    throw std::runtime_error(method + " " + url + ": status " + std::to_string(res->status) + ": " +
                             res->body);
  return res->body;
}

}  // namespace

std::string SlotsimProcess::Get(const std::string& path) const {
  return Exchange("GET", BaseURL() + path, "");
}

std::string SlotsimProcess::Post(const std::string& path, const std::string& body) const {
  return Exchange("POST", BaseURL() + path, body);
}

}  // namespace testsupport
