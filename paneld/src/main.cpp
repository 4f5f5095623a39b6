// paneld: the LED text display service.

#include <exception>

#include "foundation/access_command.hpp"
#include "paneld/src/app/app.hpp"
#include "platform/log.hpp"

// Tries the token command first and exits with its code if it returns one; otherwise runs the
// service, turning an escaped exception into exit code 1.
int main(int argc, char** argv) {
  try {
    if (auto code = foundation::access::NewTokenCommand(argc, argv)) return *code;
    return paneld::app::Main(argc, argv);
  } catch (const std::exception& e) {
    platform::log::Error("fatal error", {{"error", e.what()}});
    return 1;
  }
}
