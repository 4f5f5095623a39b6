/*
 * Runs the system's ping as a child process with its output discarded and blocks until it ends;
 * the exit status is the whole answer.
 */
#include "slotd/src/manage/probe.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace slotd::manage {

bool Ping(const std::string& ip) {
  // An address that starts like an option must not become one.
  if (ip.empty() || ip.front() == '-') return false;
  std::string c = "-c", one = "1", w = "-W", two = "2", prog = "ping";
  char* argv[] = {prog.data(), c.data(),   one.data(),
                  w.data(),    two.data(), const_cast<char*>(ip.c_str()),
                  nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "ping", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  // A signal handler can interrupt the wait, so EINTR tries again; giving up there would leave the
  // child unreaped.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  // A ping killed by a signal has no exit code and counts as no answer.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace slotd::manage
