#pragma once
// The -new-token NAME ROLE command every service offers: it prints a fresh
// token (the only time it is ever shown) and the configuration entry that
// holds its digest, then the program exits.

#include <optional>
#include <string_view>

namespace foundation::access {

// NewTokenCommand handles a command line whose first argument is -new-token
// (or --new-token): it returns the exit status (0 done, 2 bad arguments);
// nullopt for any other command line.
std::optional<int> NewTokenCommand(int argc, char** argv);

// PrintNewToken is the command itself, for a command line that gave the
// flag elsewhere: it prints the token and the entry for name with the role
// named, and returns the exit status.
int PrintNewToken(const char* program, std::string_view name, std::string_view role);

// The flag's help text, for the usage every service prints on -h.
inline constexpr const char* kNewTokenHelp =
    "print a fresh access token for client `NAME` and its configuration entry with the "
    "role given after it (viewer, operator or admin: -new-token NAME ROLE), then exit";

}  // namespace foundation::access
