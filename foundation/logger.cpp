/*
 * Builds the process-wide logger and the file writer behind it. SetupLogger creates a
 * RotatingWriter through New and hands it to the text handler next to standard output. From then
 * on a line reaches Write, which checks the size under mu_ and calls Rotate when the limit would
 * be passed. First open and rotation both go through OpenOrCreate, and an fd_ of -1 is the shared
 * sign that there is no file to write to.
 */
#include "foundation/logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "foundation/file_util.hpp"

namespace foundation::logger {

namespace fs = std::filesystem;
using platform::ErrnoError;

Level ParseLevel(std::string_view s) {
  if (s == "debug") return Level::kDebug;
  if (s == "warn" || s == "warning") return Level::kWarn;
  if (s == "error") return Level::kError;
  return Level::kInfo;
}

Expected<std::shared_ptr<RotatingWriter>> RotatingWriter::New(const std::string& path,
                                                              int64_t max_size_mb,
                                                              int64_t max_files, Options opts) {
  if (auto r = MkdirAll(fs::path(path).parent_path().string(), 0755); !r)
    return platform::Wrap("create log dir", r.error());
  // The constructor is private, so make_shared cannot reach it. The limit becomes bytes here: 100
  // MB is 104857600.
  std::shared_ptr<RotatingWriter> w(
      new RotatingWriter(path, max_size_mb * 1024 * 1024, max_files, opts));
  if (auto r = w->OpenOrCreate(); !r) return std::unexpected(r.error());
  return w;
}

RotatingWriter::~RotatingWriter() { (void)Close(); }

Expected<void> RotatingWriter::OpenOrCreate() {
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(ErrnoError("open log file: open " + path_, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return std::unexpected(ErrnoError("stat log file: stat " + path_, err));
  }
  // Set only after both calls succeed, so a failed open leaves fd_ at -1. Starting from the
  // existing size makes a restarted process keep counting towards the same limit.
  fd_ = fd;
  current_size_ = int64_t(st.st_size);
  return {};
}

// The caller must hold mu_, as Write does.
void RotatingWriter::Rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  auto name = [&](int64_t n) { return path_ + "." + std::to_string(n); };
  // Highest number first, so each rename targets a name already moved away. With max_files_ 5, .4
  // replaces .5, then .3 becomes .4, down to .1 becoming .2. Gaps in the series just make a rename
  // fail, which is ignored.
  for (int64_t n = max_files_ - 1; n >= 1; --n)
    (void)::rename(name(n).c_str(), name(n + 1).c_str());
  (void)::rename(path_.c_str(), name(1).c_str());
  (void)::unlink(name(max_files_ + 1).c_str());
  // The message goes straight to descriptor 2: logging it could come back to Write, whose lock is
  // already held here.
  if (auto r = OpenOrCreate(); !r && opts_.report_reopen_failure) {
    std::string msg =
        "logger: failed to reopen log file after rotation: " + r.error().Message() + "\n";
    (void)!::write(2, msg.data(), msg.size());
  }
}

Expected<size_t> RotatingWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  // Once a reopen has failed the file stays gone: no further rotation is
  // attempted until the process restarts.
  if (fd_ < 0) return platform::Fail("log file unavailable");
  // A write may fill the file exactly to the limit; one byte more rotates first. Data larger than
  // the whole limit is still written in one piece to the new file.
  if (current_size_ + int64_t(data.size()) > max_size_bytes_) Rotate();
  if (fd_ < 0) return platform::Fail("log file unavailable");
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      // Bytes already written before the error still count towards the limit.
      current_size_ += int64_t(done);
      return std::unexpected(ErrnoError("write " + path_, err));
    }
    done += size_t(n);
  }
  current_size_ += int64_t(done);
  return done;
}

Expected<void> RotatingWriter::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return {};
  int r = ::close(fd_);
  // Cleared whatever close returned, so a second Close, or the destructor's, does nothing.
  fd_ = -1;
  if (r != 0) return std::unexpected(ErrnoError("close " + path_, errno));
  return {};
}

int64_t RotatingWriter::CurrentSize() const {
  std::lock_guard lock(mu_);
  return current_size_;
}

std::shared_ptr<RotatingWriter> SetupLogger(const Settings& s) {
  Level level = ParseLevel(s.log_level);
  std::vector<std::shared_ptr<platform::log::Writer>> writers{
      std::make_shared<platform::log::FdWriter>(1)};
  std::shared_ptr<RotatingWriter> file;
  if (!s.log_file.empty()) {
    auto w = RotatingWriter::New(s.log_file, s.log_max_size_mb, s.log_max_files, s.writer);
    if (!w) {
      platform::log::Error("failed to open log file, using stdout only",
                           {{"path", s.log_file}, {"error", w.error()}});
    } else {
      file = *w;
      writers.push_back(file);
    }
  }
  platform::log::SetDefault(
      std::make_shared<platform::log::TextHandler>(level, std::move(writers)));
  return file;
}

}  // namespace foundation::logger
