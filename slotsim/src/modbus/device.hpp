#pragma once
// Device: puts the emulated controller behind the Modbus TCP server core.
// Answers as a gateway would: unit 0 is served without an answer, a unit ID
// that no unit carries gets "gateway target device failed to respond", and
// every answer waits the configured response delay.

#include <memory>

#include "platform/modbus_server.hpp"
#include "slotsim/src/emulator/controller.hpp"

namespace slotsim::modbus {

class Device : public platform::modbus::Device {
 public:
  explicit Device(std::shared_ptr<emulator::Controller> controller)
      : controller_(std::move(controller)) {}

  platform::modbus::Admission Admit(const platform::modbus::RequestInfo& req) override;
  std::expected<std::vector<uint16_t>, platform::modbus::Exception> ReadHoldingRegisters(
      const platform::modbus::RequestInfo& req, uint16_t addr, uint16_t count) override;
  std::expected<void, platform::modbus::Exception> WriteMultipleRegisters(
      const platform::modbus::RequestInfo& req, uint16_t addr,
      std::span<const uint16_t> values) override;

 private:
  std::shared_ptr<emulator::Controller> controller_;
};

// ServerOptions: what the core checks for a gateway of this kind.
platform::modbus::ServerOptions ServerOptions();

}  // namespace slotsim::modbus
