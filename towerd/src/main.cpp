// towerd: the light-tower service.

#include <exception>

#include "foundation/access_command.hpp"
#include "platform/log.hpp"
#include "towerd/src/app/app.hpp"

int main(int argc, char** argv) {
  try {
    // Tests whether a code is present, not its value: a returned 0 also ends the process before
    // the service starts.
    if (auto code = foundation::access::NewTokenCommand(argc, argv)) return *code;
    return towerd::app::Main(argc, argv);
  } catch (const std::exception& e) {
    platform::log::Error("fatal error", {{"error", e.what()}});
    return 1;
  }
}
