/*
 * Starts a child with posix_spawn, its standard output sent to a pipe. It reads that pipe a byte
 * at a time under poll, ends the child with SIGKILL and reaps it with waitpid, which also closes
 * the read end.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace rktest {

Child SpawnChild(const std::string& program, const std::vector<std::string>& args) {
  int pipeFds[2];
  // O_CLOEXEC keeps both ends from reaching the child; only the dup2'd copy on its standard
  // output, which has no such flag, survives the exec.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Child child;
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) child.process = pid;
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  child.out = pipeFds[0];
  return child;
}

std::string ReadChildLine(Child& child, int timeoutMs) {
  std::string line;
  char c = 0;
  pollfd p{static_cast<int>(child.out), POLLIN, 0};
  // The loop stops at a newline, which is not kept, at end of file, on a read error, or when poll
  // waits timeoutMs with nothing. The timeout counts per byte, so "ab\n" sent slowly can take up
  // to three timeouts.
  while (::poll(&p, 1, timeoutMs) == 1 && ::read(static_cast<int>(child.out), &c, 1) == 1 && c != '\n')
    line += c;
  return line;
}

void KillChild(Child& child) {
  ::kill(static_cast<pid_t>(child.process), SIGKILL);
}

int ReapChild(Child& child) {
  int status = 0;
  ::waitpid(static_cast<pid_t>(child.process), &status, 0);
  ::close(static_cast<int>(child.out));
  // A child ended by SIGKILL gives 128 + 9, which is kKilledStatus.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace rktest
