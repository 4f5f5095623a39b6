// panelsim: one emulated three-line LED display. A Modbus TCP server with the
// display's register map and a web page that shows what the display shows.

#include <atomic>
#include <memory>
#include <thread>

#include "panelsim/src/api/server.hpp"
#include "panelsim/src/emulator/emulator.hpp"
#include "panelsim/src/modbus/server.hpp"
#include "platform/context.hpp"
#include "platform/flags.hpp"
#include "platform/log.hpp"
#include "platform/signals.hpp"

namespace log = platform::log;

// Exit codes: 0 for help or a clean stop, 2 for flags that do not parse, 1 when either server
// fails.
int main(int argc, char** argv) {
  platform::flags::FlagSet fs("panelsim");
  auto* http_port = fs.Int("http-port", 8080, "HTTP UI port");
  auto* http_host = fs.String("http-host", "", "HTTP UI listen address (empty: every address)");
  auto* modbus_port = fs.Int("modbus-port", 502, "Modbus TCP port");
  auto* modbus_host =
      fs.String("modbus-host", "", "Modbus TCP listen address (empty: every address)");
  auto* delay = fs.Int("delay", 0, "response delay in ms");
  auto* error_rate = fs.Float("error-rate", 0, "error probability 0-100%");
  switch (fs.Parse(argc, argv)) {
    case platform::flags::FlagSet::ParseResult::kHelp:
      return 0;
    case platform::flags::FlagSet::ParseResult::kError:
      return 2;
    case platform::flags::FlagSet::ParseResult::kOk:
      break;
  }
  log::Info("panelsim", {{"http_port", *http_port},
                         {"modbus_port", *modbus_port},
                         {"delay_ms", *delay},
                         {"error_rate", *error_rate}});

  // The flag is a percentage while Settings holds a probability, so 25 is stored as 0.25.
  auto emu = std::make_shared<panelsim::emulator::Emulator>(
      panelsim::emulator::Settings{*modbus_port, *delay, *error_rate / 100});
  panelsim::modbus::Server modbus(emu);
  panelsim::api::Server web(emu, *http_port, int(*modbus_port), *http_host);
  // Both lambdas hold web by reference, and web is destroyed before emu, so they must be detached
  // before main leaves its normal path.
  emu->SetOnChange([&web] { web.Broadcast(); }, [&web] { return web.HasClients(); });

  auto root = platform::Context::Background();
  const platform::SignalScope signals(root);

  int status = 0;
  // Binding happens before the thread exists, so a busy port can return at once with nothing to
  // join.
  if (auto r = modbus.Listen(*modbus_host, *modbus_port); !r) {
    log::Error("modbus server error", {{"error", r.error()}});
    return 1;
  }
  std::atomic<bool> modbus_failed{false};
  std::thread modbus_task([&] {
    if (auto r = modbus.Serve(root); !r) {
      log::Error("modbus server error", {{"error", r.error()}});
      modbus_failed = true;
      // Cancelling root makes web.Run return too, so a failed Modbus side ends the whole program.
      root.Cancel();
    }
  });

  if (auto r = web.Run(root); !r) {
    log::Error("http server error", {{"error", r.error()}});
    status = 1;
  }
  // web.Run may have ended with its own error while root is still live; Serve runs until root
  // ends, so without this the join would hang.
  root.Cancel();
  modbus_task.join();
  emu->SetOnChange(nullptr);
  // Read after the join, when the flag is final. It outranks status, which stays 0 if web.Run
  // merely stopped on the cancel.
  if (modbus_failed) return 1;
  if (status == 0) log::Info("shutdown complete");
  return status;
}
