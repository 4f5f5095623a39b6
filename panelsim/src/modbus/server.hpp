#pragma once
// The display's Modbus TCP face: the shared server core configured the way
// the display answers, with the emulator as the device. Every answer waits the
// configured delay, and a random share of requests is answered with a server
// device failure, as the emulator's settings say.

#include <cstdint>
#include <memory>
#include <string>

#include "panelsim/src/emulator/emulator.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"

namespace platform::modbus {
class Server;
}

namespace panelsim::modbus {

class Server {
 public:
  explicit Server(std::shared_ptr<emulator::Emulator> emu);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listen binds every address at port (0: a free one). Error:
  // "modbus listen :502: listen tcp :502: bind: Address already in use"; a
  // port outside 0..65535 is refused the same way ("...: invalid port").
  platform::Expected<void> Listen(int64_t port);
  // Listen on one address only (empty: every address), for several
  // emulated displays on one machine, each at its own address.
  platform::Expected<void> Listen(const std::string& host, int64_t port);
  int Port() const;
  // Serve answers until ctx ends, then closes the listener and every client
  // connection; success after such a stop.
  platform::Expected<void> Serve(const platform::Context& ctx);
  // Run is Listen followed by Serve.
  platform::Expected<void> Run(const platform::Context& ctx, int64_t port);

 private:
  std::unique_ptr<platform::modbus::Server> core_;
};

}  // namespace panelsim::modbus
