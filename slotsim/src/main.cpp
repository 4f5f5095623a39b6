// slotsim: one emulated pick-to-light controller. Serves the units' registers
// over Modbus TCP as the gateway does, and an HTTP API to press buttons and
// watch the registers.

#include <cstdio>
#include <memory>
#include <string>

#include "platform/context.hpp"
#include "platform/flags.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"
#include "platform/modbus_server.hpp"
#include "platform/signals.hpp"
#include "platform/task_group.hpp"
#include "slotsim/src/api/server.hpp"
#include "slotsim/src/emulator/controller.hpp"
#include "slotsim/src/modbus/device.hpp"

namespace {

namespace log = platform::log;

// Listen checks a port flag where it becomes an address: a number outside
// 0..65535 must not wrap around to another port.
template <typename Server>
platform::Expected<void> Listen(Server& server, const std::string& host, int64_t port) {
  // The test is made on the 64-bit value, since 4294967297 narrowed to a 32-bit int would become
  // port 1.
  if (port < 0 || port > 65535)
    return platform::Fail("listen tcp " + host + ":" + std::to_string(port) + ": invalid port");
  return server.Listen(host, static_cast<int>(port));
}

// Returns the exit status: 2 for unit IDs or a device type that cannot be used, 1 when a port
// cannot be opened or serving fails, 0 after a clean stop. Flag parsing may end the program
// earlier with a status of its own.
int Run(int argc, char** argv) {
  platform::flags::FlagSet fs("slotsim");
  auto* http_port = fs.Int("http-port", 8090, "HTTP API port");
  auto* modbus_port = fs.Int("modbus-port", 502, "Modbus TCP port");
  auto* host = fs.String("host", "", "listen `address` (default: every address)");
  auto* units = fs.String("units", "1-10", "unit IDs: a range 1-10, a list 1,2,5 or both");
  auto* device_type = fs.String("device-type", "2Sub_4Count",
                                "device type of every unit: 2Sub_4Count, 0Sub_6Count, "
                                "0Sub_4Count, 0Sub_3Count or 0Sub_2Count");
  auto* delay = fs.Int("delay", 0, "response delay in ms");
  auto* error_rate = fs.Float("error-rate", 0, "error probability 0-100%");
  if (auto code = platform::flags::ExitCode(fs.Parse(argc, argv))) return *code;
  auto ids = slotsim::emulator::ParseUnitIDs(*units);
  if (!ids) {
    std::fprintf(stderr, "slotsim: %s\n", ids.error().Message().c_str());
    return 2;
  }
  // The controller would silently take an unknown name as code 0, so the name has to be refused
  // here.
  if (!slotsim::emulator::DeviceTypeCode(*device_type)) {
    std::fprintf(stderr, "slotsim: unknown device type %s\n", device_type->c_str());
    return 2;
  }
  log::Info("slotsim", {{"http_port", *http_port},
                        {"modbus_port", *modbus_port},
                        {"units", *units},
                        {"device_type", *device_type},
                        {"delay_ms", *delay},
                        {"error_rate", *error_rate}});

  // Signals are taken over before the ports open: a supervisor that stops
  // the emulator as soon as it answers must still get a clean shutdown.
  auto root = platform::Context::WithCancel(platform::Context::Background());
  const platform::SignalScope signals(root);

  // The flag is a percentage while Settings holds a probability, so 5 becomes 0.05. The Modbus
  // device and the HTTP router share this one controller, which is how a button pressed over HTTP
  // shows up in a Modbus read.
  auto controller = std::make_shared<slotsim::emulator::Controller>(
      *ids, *device_type, slotsim::emulator::Settings{*delay, *error_rate / 100.0});

  platform::modbus::Server modbus(std::make_shared<slotsim::modbus::Device>(controller),
                                  slotsim::modbus::ServerOptions());
  // Modbus is opened before the router is built because the router is given the port this server
  // reports.
  if (auto r = Listen(modbus, *host, *modbus_port); !r) {
    log::Error("modbus server error", {{"error", r.error()}});
    return 1;
  }
  // The HTTP port is narrowed here before its range check, but a bad value ends the program at
  // Listen just below, before any request is served.
  auto router =
      slotsim::api::BuildRouter(controller, {modbus.Port(), static_cast<int>(*http_port)});
  platform::http::Server http(router);
  if (auto r = Listen(http, *host, *http_port); !r) {
    log::Error("http server error", {{"error", r.error()}});
    return 1;
  }

  // The tasks hang on the same root context as the signal scope. They capture the servers by
  // reference, so Wait must return before this function leaves.
  platform::TaskGroup group(root);
  group.Go("modbus", [&](const platform::Context& ctx) -> platform::Expected<void> {
    log::Info("modbus server listening", {{"port", modbus.Port()}});
    if (auto r = modbus.Serve(ctx); !r) return platform::Wrap("modbus server", r.error());
    return {};
  });
  group.Go("http", [&](const platform::Context& ctx) -> platform::Expected<void> {
    log::Info("http server starting", {{"port", http.Port()}});
    if (auto r = http.Serve(ctx); !r) return platform::Wrap("http server", r.error());
    return {};
  });
  auto err = group.Wait();
  // Cancellation is the normal way to stop and must not turn into a failing exit status.
  if (err && !err->IsCanceled()) {
    log::Error("shutdown with error", {{"error", *err}});
    return 1;
  }
  log::Info("shutdown complete");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Turns a standard exception into a message and status 1 instead of an abrupt termination.
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "slotsim: %s\n", e.what());
    return 1;
  }
}
