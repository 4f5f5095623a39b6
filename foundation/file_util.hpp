#pragma once
// File helpers shared by the configuration saves and the telemetry state:
// whole-file reads and replacing a file through a temporary file and rename,
// so a reader never sees a torn file.

#include <sys/types.h>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace foundation {

// ReadWholeFile: "open <path>: <cause>" or "read <path>: <cause>"; a missing
// file has ErrorKind::kNotFound.
platform::Expected<std::string> ReadWholeFile(const std::string& path);

// MkdirAll creates dir and any missing ancestors with mode (the umask
// applies); an existing directory is fine. Errors read "mkdir <dir>: <cause>".
platform::Expected<void> MkdirAll(const std::string& dir, mode_t mode);

struct ReplaceOptions {
  // Permission for a file that does not exist yet (the umask applies).
  mode_t new_mode = 0644;
  // When set, the file ends with exactly this permission whether it existed
  // or not (the umask does not apply). Otherwise an existing file keeps its
  // permission and, where possible, its owner.
  bool force_mode = false;
  mode_t forced_mode = 0600;
};

// ReplaceFile writes data to a temporary file beside path, flushes it to disk
// and renames it over path. A symbolic link at path is followed so that the
// file it names is replaced, not the link. On failure the original file is
// untouched and the temporary file removed.
platform::Expected<void> ReplaceFile(const std::string& path, std::string_view data,
                                     const ReplaceOptions& opts = {});

}  // namespace foundation
