/*
 * Translates between the Modbus server core and the shared controller: Admit settles silence and
 * delay for a request, and the two handlers pass it on and turn the Reply into registers, success
 * or an exception code.
 */
#include "slotsim/src/modbus/device.hpp"

namespace slotsim::modbus {

using platform::modbus::Exception;

platform::modbus::Admission Device::Admit(const platform::modbus::RequestInfo& req) {
  platform::modbus::Admission a;
  // Nobody answers a read addressed to every unit.
  if (req.unit == 0 && req.function == 3) {
    a.silent = true;
    return a;
  }
  if (req.unit != 0) a.delay = controller_->Delay();
  return a;
}

std::expected<std::vector<uint16_t>, Exception> Device::ReadHoldingRegisters(
    const platform::modbus::RequestInfo& req, uint16_t addr, uint16_t count) {
  emulator::Reply r = controller_->ReadHolding(req.unit, addr, count);
  if (r.kind == emulator::Reply::Kind::kRegisters) return std::move(r.registers);
  // A read of unit 0 also ends here, as kNoAnswer with code 0; Admit marks such requests silent.
  return std::unexpected(static_cast<Exception>(r.exception));
}

std::expected<void, Exception> Device::WriteMultipleRegisters(
    const platform::modbus::RequestInfo& req, uint16_t addr, std::span<const uint16_t> values) {
  emulator::Reply r =
      controller_->WriteMultiple(req.unit, addr, values, req.remote ? *req.remote : "");
  // Only kException is an error. A broadcast returns kNoAnswer even when it was refused, and
  // passes as success.
  if (r.kind == emulator::Reply::Kind::kException)
    return std::unexpected(static_cast<Exception>(r.exception));
  return {};
}

platform::modbus::ServerOptions ServerOptions() {
  platform::modbus::ServerOptions o;
  o.broadcast_unit0 = true;
  return o;
}

}  // namespace slotsim::modbus
