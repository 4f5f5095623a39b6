/*
 * Puts one register interface over two transports: a Modbus client, or an in-memory image for demo
 * mode. The factory functions set exactly one of the two pointers, and the operations test them to
 * choose their path. A real connection is opened before its Conn is built, so a failed connect
 * yields no object. Client errors are wrapped with the unit and register address on the way up,
 * except for broadcasts, whose outcome is dropped.
 */
#include "slotd/src/ptl/conn.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/modbus_client.hpp"
#include "slotd/src/ptl/constants.hpp"
#include "slotd/src/ptl/registers.hpp"

namespace slotd::ptl {

using platform::Expected;

// Image: the registers of a demo controller's units, by unit and address.
struct Conn::Image {
  uint16_t device_type = 0;
  std::map<std::pair<uint8_t, uint16_t>, uint16_t> regs;
  std::set<uint8_t> units;  // every unit written once, for broadcasts

  std::vector<uint16_t> Read(uint8_t unit, uint16_t address, uint16_t count) const {
    std::vector<uint16_t> out(count, 0);
    for (uint16_t i = 0; i < count; ++i) {
      // The sum is an int, and the cast wraps it back to 16 bits: one past register 65535 is
      // register 0.
      const auto a = static_cast<uint16_t>(address + i);
      // A written value wins, then the device type, then the 0 from the initial fill.
      if (auto it = regs.find({unit, a}); it != regs.end())
        out[i] = it->second;
      else if (a == kRegDeviceType)
        out[i] = device_type;
    }
    return out;
  }

  void Write(uint8_t unit, uint16_t address, std::span<const uint16_t> values) {
    auto put = [&](uint8_t u) {
      for (size_t i = 0; i < values.size(); ++i)
        regs[{u, static_cast<uint16_t>(address + i)}] = values[i];
    };
    // A broadcast lands only in units written individually before and adds none. After writes to
    // units 1 and 3 it changes those two, while unit 2 still reads its defaults.
    if (unit == kBroadcastUnit) {
      for (uint8_t u : units) put(u);
      return;
    }
    units.insert(unit);
    put(unit);
  }
};

Conn::Conn(std::string ip, std::unique_ptr<platform::modbus::Client> client,
           std::unique_ptr<Image> image)
    : ip_(std::move(ip)), client_(std::move(client)), image_(std::move(image)) {}

std::unique_ptr<Conn> Conn::Demo(const Endpoint& controller) {
  auto image = std::make_unique<Image>();
  // An unknown type name falls back to code 0, which reads as "2Sub_4Count".
  image->device_type = DeviceTypeCode(controller.device_type).value_or(0);
  // std::make_unique cannot reach the private constructor, hence the plain new.
  return std::unique_ptr<Conn>(new Conn(controller.ip, nullptr, std::move(image)));
}

// Defined here because unique_ptr needs the complete types of Image and Client to delete them, and
// the header only declares them.
Conn::~Conn() = default;

Expected<std::unique_ptr<Conn>> Conn::Connect(std::chrono::milliseconds timeout,
                                              const Endpoint& controller,
                                              std::chrono::milliseconds idle_timeout) {
  platform::modbus::ClientOptions opts;
  opts.host = controller.ip;
  opts.port = static_cast<int>(controller.port);
  opts.connect_timeout = timeout;
  opts.response_timeout = timeout;
  opts.idle_timeout = idle_timeout;
  auto client = std::make_unique<platform::modbus::Client>(opts);
  const std::string address = fmt::format("{}:{}", controller.ip, controller.port);
  // The test uses the 64-bit value, not the narrowed one in opts: 4294967798 would shrink to 502
  // in a 32-bit int, but is refused here before anything connects.
  if (controller.port <= 0 || controller.port > 65535)
    return platform::Fail(fmt::format("modbus connect {}: invalid port", address));
  if (auto r = client->Connect(); !r) return platform::Wrap("modbus connect " + address, r.error());
  platform::log::Info("modbus connected", {{"ip", controller.ip}, {"port", controller.port}});
  return std::unique_ptr<Conn>(new Conn(controller.ip, std::move(client)));
}

Expected<std::vector<uint16_t>> Conn::ReadRegisters(uint8_t unit, uint16_t address,
                                                    uint16_t count) {
  if (image_) return image_->Read(unit, address, count);
  auto r = client_->ReadHoldingRegisters(unit, address, count);
  if (!r)
    return platform::Wrap(fmt::format("read regs unit={} addr={} count={}", unit, address, count),
                          r.error());
  return r;
}

Expected<void> Conn::ReadInto(uint8_t unit, uint16_t address, std::span<uint16_t> out) {
  if (image_) {
    auto regs = image_->Read(unit, address, static_cast<uint16_t>(out.size()));
    std::copy(regs.begin(), regs.end(), out.begin());
    return {};
  }
  auto r = client_->ReadHoldingRegisters(unit, address, out);
  if (!r)
    return platform::Wrap(
        fmt::format("read regs unit={} addr={} count={}", unit, address, out.size()), r.error());
  return {};
}

Expected<void> Conn::WriteRegisters(uint8_t unit, uint16_t address,
                                    std::span<const uint16_t> values) {
  if (image_) {
    image_->Write(unit, address, values);
    return {};
  }
  if (unit == kBroadcastUnit) {
    // No unit answers a broadcast, so waiting for a reply would last the full configured time-out.
    // The short limit holds for this write only and is put back afterwards, or later requests to
    // slow units would be cut off at 300 ms.
    const auto configured = client_->ResponseTimeout();
    client_->SetResponseTimeout(kBroadcastTimeout);
    (void)client_->WriteMultipleRegisters(unit, address, values);
    client_->SetResponseTimeout(configured);
    return {};
  }
  auto r = client_->WriteMultipleRegisters(unit, address, values);
  if (!r)
    return platform::Wrap(fmt::format("write regs unit={} addr={}", unit, address), r.error());
  return {};
}

VersionInfo Conn::ReadVersion(uint8_t unit) {
  VersionInfo info;
  if (image_) {
    info.uid = fmt::format("DEMO-{}-{}", ip_, unit);
    info.version = "demo";
    return info;
  }
  // Timestamp (registers 7 to 16) and UID (17 to 22) lie side by side, so one read of 16 registers
  // fetches both. The version starts at 24 and takes a second read.
  auto head = ReadRegisters(unit, kRegTimestamp, kTimestampRegs + kUIDRegs);
  if (!head) {
    // With the first read failed, the second is not tried and all three texts stay empty.
    info.error = head.error().Wrap("read timestamp+uid");
    return info;
  }
  std::span<const uint16_t> regs(*head);
  info.timestamp = DecodeText(regs.subspan(0, kTimestampRegs));
  info.uid = DecodeUID(regs.subspan(kTimestampRegs, kUIDRegs));
  auto version = ReadRegisters(unit, kRegVersion, kVersionRegs);
  if (!version) {
    info.error = version.error().Wrap("read version");
    return info;
  }
  info.version = DecodeText(*version);
  return info;
}

void Conn::Close() {
  if (client_) client_->Close();
}

// A demo connection counts as idle. For a real one the client may close itself now; if it
// declines, IsOpen tells a transport that was closed already from one still in use.
bool Conn::CloseIfIdle() { return !client_ || client_->CloseIfIdle() || !client_->IsOpen(); }

}  // namespace slotd::ptl
