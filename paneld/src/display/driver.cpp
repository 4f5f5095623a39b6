/*
 * Carries the device kit's calls to a display over Modbus TCP. Connect builds a ModbusConn from
 * the settings and opens it before handing it out as a kit Connection; AsConn turns that same
 * object back into the register interface that Probe and the display operations use. The two
 * reconnect hooks only log the failure or word its error.
 */
#include "paneld/src/display/driver.hpp"

#include <fmt/format.h>

#include "foundation/instance.hpp"
#include "platform/log.hpp"
#include "platform/modbus_client.hpp"

namespace paneld::display {

namespace log = platform::log;
using platform::Expected;

std::string JoinHostPort(const std::string& host, int64_t port) {
  // A colon in the host marks an IPv6 address; without brackets its last group and the port would
  // run together. ::1 and 502 give [::1]:502.
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

namespace {

class ModbusConn : public foundation::device::Connection, public Conn {
 public:
  explicit ModbusConn(platform::modbus::ClientOptions o) : client_(std::move(o)) {}
  Expected<void> Open() { return client_.Connect(); }

  Expected<void> WriteRegister(uint16_t addr, uint16_t value) override {
    // The fence is checked before every write, not only when the job
    // starts: a state is many writes, and a job that began while this
    // instance was active, then stalled (the process frozen, the display
    // slow), writes nothing more once another instance may hold the lease.
    if (!foundation::Fence()) return std::unexpected(foundation::FencedError());
    return client_.WriteMultipleRegisters(kUnit, addr, std::span<const uint16_t>(&value, 1));
  }
  Expected<uint16_t> ReadRegister(uint16_t addr) override {
    auto r = client_.ReadHoldingRegisters(kUnit, addr, 1);
    if (!r) return std::unexpected(r.error());
    // An empty answer becomes an error, as indexing it would be undefined behaviour.
    if (r->empty()) return platform::Fail("short read");
    return (*r)[0];
  }

 private:
  platform::modbus::Client client_;
};

}  // namespace

// The cast is unchecked and goes through ModbusConn, because Connection and Conn are separate
// bases of it; passing any other kind of Connection is undefined behaviour.
Conn& AsConn(foundation::device::Connection& c) { return static_cast<ModbusConn&>(c); }

Expected<std::unique_ptr<foundation::device::Connection>> DisplayDriver::Connect(
    const platform::Context&, const std::string& key, const std::any& settings) {
  // Throws std::bad_any_cast when settings holds anything but a config::Display. The reference
  // points into settings, so it must not be kept beyond the call.
  const auto& d = std::any_cast<const config::Display&>(settings);
  platform::modbus::ClientOptions o;
  o.host = d.ip;
  o.port = int(d.port);
  o.connect_timeout = opts_.timeout;
  o.response_timeout = opts_.timeout;
  o.idle_timeout = opts_.idle_timeout;
  auto c = std::make_unique<ModbusConn>(o);
  if (auto r = c->Open(); !r)
    return platform::Wrap(fmt::format("modbus connect {}", JoinHostPort(d.ip, d.port)), r.error());
  log::Info("modbus connected", {{"ip", key}, {"port", d.port}});
  return std::unique_ptr<foundation::device::Connection>(std::move(c));
}

Expected<void> DisplayDriver::Probe(const platform::Context&, foundation::device::Connection& c) {
  // Only whether the read succeeds counts; the brightness itself is dropped.
  auto v = AsConn(c).ReadRegister(kBrightness);
  if (!v) return std::unexpected(v.error());
  return {};
}

void DisplayDriver::OperationFailed(const std::string& key, const platform::Error& error) {
  log::Warn("modbus operation failed, reconnecting", {{"ip", key}, {"error", error}});
}

platform::Error DisplayDriver::ReconnectFailed(const std::string& key,
                                               const platform::Error& connect_error) {
  return connect_error.Wrap(fmt::format("modbus reconnect {} failed", key));
}

}  // namespace paneld::display
