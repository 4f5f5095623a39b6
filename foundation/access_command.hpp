#pragma once
// The -new-token NAME ROLE command every service offers: it prints a fresh
// token (the only time it is ever shown) and the configuration entry that
// holds its digest, then the program exits.

#include <optional>

namespace foundation::access {

// NewTokenCommand handles a command line whose first argument is -new-token
// (or --new-token): it returns the exit status (0 done, 2 bad arguments);
// nullopt for any other command line.
std::optional<int> NewTokenCommand(int argc, char** argv);

}  // namespace foundation::access
