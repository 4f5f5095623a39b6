/*
 * Reads and replaces files through POSIX calls and turns errno into error values. ReplaceFile
 * resolves links with Target, writes and syncs a file named by TempName in the same directory,
 * renames it over the target and then syncs that directory. Only when that file cannot be created
 * may WriteInPlace rewrite the target itself. Nothing here takes a lock: of two concurrent
 * replacements by rename, the later rename wins.
 */
#include "foundation/file_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

namespace foundation {

namespace fs = std::filesystem;
using platform::ErrnoError;
using platform::Expected;

Expected<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ErrnoError("open " + path, errno));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return std::unexpected(ErrnoError("read " + path, err));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

// Works upwards by recursion: with only /a present, /a/b/c first makes /a/b, then itself. An empty
// dir, such as the parent path of a bare file name, needs nothing.
Expected<void> MkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(ErrnoError("mkdir " + dir, ENOTDIR));
  }
  fs::path parent = fs::path(dir).parent_path();
  // The root is its own parent, so the second test ends the recursion there.
  if (!parent.empty() && parent != fs::path(dir)) {
    if (auto r = MkdirAll(parent.string(), mode); !r) return r;
  }
  // EEXIST is accepted because another process may have made the directory since the stat above.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
    return std::unexpected(ErrnoError("mkdir " + dir, errno));
  return {};
}

namespace {

// Target resolves a symbolic link chain to the file it names (which may not
// exist yet); a plain path is returned as is.
std::string Target(const std::string& path) {
  std::error_code ec;
  // Only a link in the last component matters: links among the parent directories apply to the
  // temporary name as well, which keeps the same prefix.
  if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
  fs::path p = fs::weakly_canonical(path, ec);
  return ec ? path : p.string();
}

// The name stays in the target's directory because rename cannot cross file systems. Process id
// and counter keep concurrent writers apart: /etc/app.json in process 812 first gives
// /etc/.app.json.tmp-812-0.
std::string TempName(const std::string& target) {
  static std::atomic<unsigned> seq{0};
  fs::path p(target);
  std::string name = "." + p.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                     std::to_string(seq++);
  return (p.parent_path() / name).string();
}

Expected<void> WriteAll(int fd, std::string_view data, const std::string& name) {
  // write may take only a part: after 4096 of 10000 bytes, the remaining 5904 go round again.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ErrnoError("write " + name, errno));
    }
    data.remove_prefix(size_t(n));
  }
  return {};
}

// Makes the rename itself survive a crash, as it is a change to the directory. Errors are ignored
// because the new file is already in place by then.
void SyncDir(const std::string& file) {
  fs::path dir = fs::path(file).parent_path();
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// WriteInPlace truncates and rewrites an existing file. The permission is
// settled before anything is truncated, so a failure there leaves the file
// as it was.
Expected<void> WriteInPlace(const std::string& target, std::string_view data,
                            const ReplaceOptions& opts) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ErrnoError("open " + target, errno));
  auto fail = [&](platform::Error e) -> Expected<void> {
    ::close(fd);
    return std::unexpected(std::move(e));
  };
  if (opts.force_mode && ::fchmod(fd, opts.forced_mode) != 0)
    return fail(ErrnoError("chmod " + target, errno));
  if (::ftruncate(fd, 0) != 0) return fail(ErrnoError("truncate " + target, errno));
  if (auto w = WriteAll(fd, data, target); !w) return fail(w.error());
  if (::fsync(fd) != 0) return fail(ErrnoError("sync " + target, errno));
  // Not through fail, which would close the descriptor a second time.
  if (::close(fd) != 0) return std::unexpected(ErrnoError("close " + target, errno));
  return {};
}

}  // namespace

Expected<void> ReplaceFile(const std::string& path, std::string_view data,
                           const ReplaceOptions& opts) {
  const std::string target = Target(path);
  struct stat st {};
  bool existed = ::stat(target.c_str(), &st) == 0;

  const std::string tmp = TempName(target);
  mode_t create_mode = opts.force_mode ? opts.forced_mode : opts.new_mode;
  // O_EXCL refuses a name that already exists, so a leftover file or link is never written
  // through.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
  if (fd < 0) {
    platform::Error why = ErrnoError("open " + tmp, errno);
    // The reason for the temporary file is what the caller learns when the
    // file cannot be written in place either.
    if (!existed || !opts.in_place || !WriteInPlace(target, data, opts))
      return std::unexpected(std::move(why));
    opts.in_place(why);
    return {};
  }

  auto fail = [&](platform::Error e) -> Expected<void> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  if (opts.force_mode) {
    if (::fchmod(fd, opts.forced_mode) != 0) return fail(ErrnoError("chmod " + tmp, errno));
  } else if (existed) {
    // The mask drops the file type bits: 0100640 becomes 0640.
    if (::fchmod(fd, st.st_mode & 07777) != 0) return fail(ErrnoError("chmod " + tmp, errno));
    // Keeping the owner only works with privileges; without them the new
    // file simply belongs to us.
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid())
      (void)::fchown(fd, st.st_uid, st.st_gid);
  }
  if (auto w = WriteAll(fd, data, tmp); !w) return fail(w.error());
  // The data must reach the disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (::fsync(fd) != 0) return fail(ErrnoError("sync " + tmp, errno));
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(ErrnoError("close " + tmp, err));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(ErrnoError("rename " + tmp + " " + target, err));
  }
  SyncDir(target);
  return {};
}

}  // namespace foundation
