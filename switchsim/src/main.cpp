// switchsim: one emulated network relay board with a web page.

#include <cstdlib>

#include "platform/context.hpp"
#include "platform/flags.hpp"
#include "platform/log.hpp"
#include "platform/signals.hpp"
#include "switchsim/src/api/server.hpp"
#include "switchsim/src/emulator/emulator.hpp"

// Exit status tells the outcome: the parser's own code when the flags end the program, 1 when the
// server fails, 0 after an orderly stop. Everything between depends on construction order, since
// the server needs the emulator and the signal scope needs the context.
int main(int argc, char** argv) {
  platform::flags::FlagSet flags("switchsim");
  int64_t* port = flags.Int("port", 8080, "listen port");
  std::string* host = flags.String("host", "", "listen address (empty: every address)");
  int64_t* outputs = flags.Int("outputs", 8, "number of relay outputs");
  std::string* user = flags.String("user", "admin", "basic auth user");
  std::string* pass = flags.String("pass", "gravo", "basic auth pass");
  int64_t* delay = flags.Int("delay", 0, "response delay in ms");
  double* error_rate = flags.Float("error-rate", 0, "error probability 0-100%");
  if (auto code = platform::flags::ExitCode(flags.Parse(argc, argv))) return *code;

  platform::log::Info(
      "switchsim",
      {{"port", *port}, {"outputs", *outputs}, {"delay_ms", *delay}, {"error_rate", *error_rate}});

  // The flag is a percentage while the emulator holds a fraction, so -error-rate 2.5 is stored as
  // 0.025.
  switchsim::emulator::Emulator emu(switchsim::emulator::Settings{
      .num_outputs = *outputs,
      .auth_user = *user,
      .auth_pass = *pass,
      .delay_ms = *delay,
      .error_rate = *error_rate / 100,
  });
  auto ctx = platform::Context::WithCancel(platform::Context::Background());
  const platform::SignalScope signals(ctx);
  switchsim::api::Server server(emu, *port, *host);
  // Set after both objects exist: the server is built from the emulator, and the callback needs
  // the server.
  emu.SetOnChange([&server] { server.Broadcast(); });

  auto r = server.Run(ctx);
  if (!r) {
    platform::log::Error("server error", {{"error", r.error()}});
    return 1;
  }
  platform::log::Info("shutdown complete");
  return 0;
}
