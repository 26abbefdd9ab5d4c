/*
 * Starts a program with its output and errors joined on one pipe, reads the pipe to its end, then
 * collects the exit status. Reading comes before waiting because a child that filled the pipe
 * would block while the parent waited for it.
 */
#include "shell/command.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/system_error.h"

extern char** environ;

namespace solbrane {

Result<CommandOutput> runCommand(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error{"no command to run"};
  int pipeFds[2];
  // O_CLOEXEC keeps the original descriptors out of the started program; the copies made by dup2
  // lack the flag and stay open there.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return Error{fmt::format("pipe: {}", errnoText(errno))};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  // The error number is the return value here, so errno is not consulted.
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (spawned != 0) {
    ::close(pipeFds[0]);
    return Error{fmt::format("{}: {}", argv[0], errnoText(spawned))};
  }

  CommandOutput result;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Zero arrives once all write ends are closed, which is why the parent closed its own above.
    if (n <= 0) break;
    result.output.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipeFds[0]);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error{fmt::format("wait for {}: {}", argv[0], errnoText(errno))};
  }
  // Exit status 3 stays 3, while death by signal 9 gives 137.
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace solbrane
