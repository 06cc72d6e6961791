// A child process whose standard output the test reads line by line, and
// which it may kill outright (SIGKILL on POSIX, TerminateProcess on
// Windows): the host that crashes without a chance to clean up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rktest {

struct Child {
  std::intptr_t process = -1;  // pid, or the process handle on Windows; -1: not started
  std::intptr_t out = -1;      // the read end of its standard output
  bool Started() const { return process != -1; }
};

// The exit status ReapChild reports for a child ended by KillChild.
inline constexpr int kKilledStatus = 128 + 9;

// Starts program with args; Started() is false on failure.
Child SpawnChild(const std::string& program, const std::vector<std::string>& args);
// The child's output up to its next line end (or its end), waiting at most timeoutMs.
std::string ReadChildLine(Child& child, int timeoutMs);
// Ends the child at once; it gets no chance to run anything more.
void KillChild(Child& child);
// Waits for the child to end; its exit status (kKilledStatus after KillChild).
int ReapChild(Child& child);

}  // namespace rktest
