#pragma once
// paneld's entry: command line, configuration, logging, Redis, the shared
// objects, the task group and the orderly stop.

namespace paneld::app {

inline constexpr const char* kVersion = "3.0";

// Main runs the service and returns the process exit status: 0 after a
// clean stop, 1 when start-up or a task fails, 2 for a bad command line.
int Main(int argc, char** argv);

}  // namespace paneld::app
