#pragma once
// File helpers shared by the configuration saves and the telemetry state:
// whole-file reads and replacing a file through a temporary file and rename,
// so a reader never sees a torn file.

#include <sys/types.h>

#include <functional>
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
  // Set: when no temporary file can be created beside an existing file (a
  // file the service owns in a directory it may not write to) but the file
  // itself is writable, the file is truncated and written in place, flushed
  // to disk, and in_place is told why the temporary file failed. A reader
  // may then see a partly written file. Unset: that case fails.
  std::function<void(const platform::Error& why)> in_place;
};

// ReplaceFile writes data to a temporary file beside path, flushes it to disk
// and renames it over path. A symbolic link at path is followed so that the
// file it names is replaced, not the link. On failure the original file is
// untouched and the temporary file removed. See ReplaceOptions::in_place for
// the one case that writes the file itself.
platform::Expected<void> ReplaceFile(const std::string& path, std::string_view data,
                                     const ReplaceOptions& opts = {});

}  // namespace foundation
