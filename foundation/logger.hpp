#pragma once
// The services' logger: level setting, set-up at start-up (standard output,
// plus a size-rotated file when one is configured) and the rotating file
// writer itself.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/log.hpp"

namespace foundation::logger {

using platform::Expected;
using platform::log::Level;

// ParseLevel maps log_level exactly and case-sensitively: "debug", "warn" or
// "warning", "error"; everything else is info.
Level ParseLevel(std::string_view s);

// RotatingWriter owns the log file: it appends to it, and when a write would
// make the file larger than the limit it first shifts path.1 .. path.N-1 up
// by one, renames the live file to path.1, removes path.(N+1) and starts a new
// file. Writes, rotation and close hold one lock, so concurrent writers
// crossing the limit rotate once.
class RotatingWriter : public platform::log::Writer {
 public:
  struct Options {
    // towerd reports a failed reopen on standard error; the others are quiet.
    bool report_reopen_failure = false;
  };

  // New creates missing parent directories (0755) and opens path for
  // appending, counting its current size. Errors: "create log dir: %w",
  // "open log file: %w", "stat log file: %w".
  static Expected<std::shared_ptr<RotatingWriter>> New(const std::string& path, int64_t max_size_mb,
                                                       int64_t max_files, Options opts);
  static Expected<std::shared_ptr<RotatingWriter>> New(const std::string& path, int64_t max_size_mb,
                                                       int64_t max_files) {
    return New(path, max_size_mb, max_files, Options{});
  }
  ~RotatingWriter() override;

  // Write fails with "log file unavailable" after a reopen failed.
  Expected<size_t> Write(std::string_view data) override;
  Expected<void> Close();

  int64_t CurrentSize() const;

 private:
  RotatingWriter(std::string path, int64_t max_size_bytes, int64_t max_files, Options opts)
      : path_(std::move(path)),
        max_size_bytes_(max_size_bytes),
        max_files_(max_files),
        opts_(opts) {}
  Expected<void> OpenOrCreate();
  void Rotate();

  mutable std::mutex mu_;
  int fd_ = -1;
  std::string path_;
  int64_t max_size_bytes_;
  int64_t max_files_;
  int64_t current_size_ = 0;
  Options opts_;
};

struct Settings {
  std::string log_level;
  std::string log_file;
  int64_t log_max_size_mb = 100;
  int64_t log_max_files = 5;
  RotatingWriter::Options writer;
};

// SetupLogger installs the text-format logger as the process default: lines
// go to standard output and, when log_file is set and can be opened, then to
// the rotating file. A file that cannot be opened is reported ("failed to
// open log file, using stdout only") in the default form and the service
// runs on with standard output. Returns the file writer, if any.
std::shared_ptr<RotatingWriter> SetupLogger(const Settings& s);

}  // namespace foundation::logger
