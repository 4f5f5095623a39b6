// towerd: the light-tower service.

#include <exception>

#include "platform/log.hpp"
#include "towerd/src/app/app.hpp"

int main(int argc, char** argv) {
  try {
    return towerd::app::Main(argc, argv);
  } catch (const std::exception& e) {
    platform::log::Error("fatal error", {{"error", e.what()}});
    return 1;
  }
}
