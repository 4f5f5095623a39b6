// slotd: the pick-to-light service.

#include <exception>

#include "platform/log.hpp"
#include "slotd/src/app/app.hpp"

// Exceptions that escape the application are logged here and become exit status 1.
int main(int argc, char** argv) {
  try {
    return slotd::app::Main(argc, argv);
  } catch (const std::exception& e) {
    platform::log::Error("fatal error", {{"error", e.what()}});
    return 1;
  }
}
