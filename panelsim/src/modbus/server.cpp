#include "panelsim/src/modbus/server.hpp"

#include <mutex>
#include <random>

#include <fmt/format.h>

#include "platform/modbus_server.hpp"

namespace panelsim::modbus {

namespace pm = platform::modbus;

namespace {

// Device answers for the emulator. Every address exists and reads 0 until
// written; ranges wrap past 65535.
class Display : public pm::Device {
 public:
  explicit Display(std::shared_ptr<emulator::Emulator> emu) : emu_(std::move(emu)) {}

  pm::Admission Admit(const pm::RequestInfo&) override {
    auto s = emu_->GetSettings();
    pm::Admission a;
    if (s.delay_ms > 0) a.delay = std::chrono::milliseconds(s.delay_ms);
    if (s.error_rate > 0 && Draw() < s.error_rate)
      a.exception = pm::Exception::kServerDeviceFailure;
    return a;
  }

  std::expected<std::vector<uint16_t>, pm::Exception> ReadHoldingRegisters(
      const pm::RequestInfo&, uint16_t addr, uint16_t count) override {
    std::vector<uint16_t> out(count);
    emu_->ReadRegisters(addr, out);
    return out;
  }

  std::expected<void, pm::Exception> WriteMultipleRegisters(
      const pm::RequestInfo& req, uint16_t addr, std::span<const uint16_t> values) override {
    emu_->WriteRegisters(addr, values, *req.remote);
    return {};
  }

 private:
  // Draw is a uniform number in [0, 1). Several I/O threads admit requests
  // at once; the lock is taken only while errors are being injected.
  double Draw() {
    std::lock_guard lock(rng_mu_);
    return uniform_(rng_);
  }

  std::shared_ptr<emulator::Emulator> emu_;
  std::mutex rng_mu_;
  std::mt19937_64 rng_{std::random_device{}()};
  std::uniform_real_distribution<double> uniform_{0.0, 1.0};
};

pm::ServerOptions DisplayOptions() {
  pm::ServerOptions o;
  // The display reads frames the forgiving way: the protocol identifier is
  // not examined, a length of 0 or 1 is skipped, trailing PDU bytes are
  // ignored, unit 0 is answered like any other unit, and a write may carry
  // as many registers as its byte count can describe (0 included).
  o.check_protocol_id = false;
  o.skip_short_frames = true;
  o.exact_pdu_length = false;
  o.broadcast_unit0 = false;
  o.min_write_quantity = 0;
  o.max_write_quantity = 127;
  // The largest frame such a write needs: unit, function, address,
  // quantity, byte count and 127 registers of values. Longer lengths cannot
  // be a request and close the connection.
  o.max_length = 1 + 1 + 2 + 2 + 1 + 2 * 127;
  // No idle limit: a client may keep its connection open indefinitely. Only
  // a frame that stops half-way is given up on.
  o.idle_timeout = std::chrono::milliseconds(0);
  o.frame_timeout = std::chrono::seconds(10);
  return o;
}

}  // namespace

Server::Server(std::shared_ptr<emulator::Emulator> emu)
    : core_(std::make_unique<pm::Server>(std::make_shared<Display>(std::move(emu)),
                                         DisplayOptions())) {}

Server::~Server() = default;

platform::Expected<void> Server::Listen(int64_t port) { return Listen("", port); }

platform::Expected<void> Server::Listen(const std::string& host, int64_t port) {
  const std::string where = fmt::format("modbus listen {}:{}", host, port);
  // Checked here, where the number becomes an address: it must not wrap
  // around to another port.
  if (port < 0 || port > 65535)
    return platform::Fail(fmt::format("{}: listen tcp {}:{}: invalid port", where, host, port));
  if (auto r = core_->Listen(host, static_cast<int>(port)); !r)
    return platform::Wrap(where, r.error());
  return {};
}

int Server::Port() const { return core_->Port(); }

platform::Expected<void> Server::Serve(const platform::Context& ctx) { return core_->Serve(ctx); }

platform::Expected<void> Server::Run(const platform::Context& ctx, int64_t port) {
  if (auto r = Listen(port); !r) return r;
  return Serve(ctx);
}

}  // namespace panelsim::modbus
