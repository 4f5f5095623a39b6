/*
 * Turns a -new-token command line into a token, its configuration entry and an exit status;
 * NewTokenCommand recognises the flag and PrintNewToken does the work.
 */
#include "foundation/access_command.hpp"

#include <cstdio>
#include <string_view>

#include "foundation/access_config.hpp"
#include "platform/json.hpp"

namespace foundation::access {

int PrintNewToken(const char* program, std::string_view name, std::string_view role_name) {
  std::optional<Role> role = ParseRole(role_name);
  if (name.empty() || !role) {
    std::fprintf(stderr, "usage: %s -new-token NAME viewer|operator|admin\n", program);
    return 2;
  }
  auto token = NewToken();
  if (!token) {
    std::fprintf(stderr, "new token: %s\n", token.error().Message().c_str());
    return 1;
  }
  Token t{.name = std::string(name), .sha256 = Sha256(*token), .role = *role};
  // Token and entry go to standard output and the instructions to standard error, so a redirect
  // captures just these two lines.
  std::printf("%s\n%s\n", token->c_str(), platform::json::Dump(EntryJson(t)).c_str());
  std::fprintf(stderr,
               "The first line is the token: give it to the client now, it is not stored.\n"
               "Add the second line to \"tokens\" in the \"access\" member (or ACCESS_FILE).\n");
  return 0;
}

std::optional<int> NewTokenCommand(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  std::string_view flag = argv[1];
  if (flag != "-new-token" && flag != "--new-token") return std::nullopt;
  // The empty name fails the first test in PrintNewToken, so a wrong argument count ends in the
  // usage text and status 2.
  if (argc != 4) return PrintNewToken(argv[0], "", "");
  return PrintNewToken(argv[0], argv[2], argv[3]);
}

}  // namespace foundation::access
