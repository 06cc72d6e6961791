/*
 * Starts a child process with its standard output on a pipe, reads that output a line at a time
 * until a deadline, and kills and reaps the child. SpawnChild comes first, and ReadChildLine polls
 * the pipe read end it stores in out. ReapChild waits for the process and closes both handles, so
 * it is the last call on a Child.
 */
#include "support/child_process.h"

#include <windows.h>

#include <chrono>
#include <thread>

namespace rktest {

namespace {

// One argument as the C runtime's command-line parser reads it back.
std::wstring Quoted(const std::string& arg) {
  std::wstring wide(arg.begin(), arg.end());  // the tests pass ASCII
  std::wstring out = L"\"";
  // Backslashes are held back until the next character shows how they must be written.
  std::size_t backslashes = 0;
  for (const wchar_t c : wide) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Before a quote, n backslashes become 2n+1: n pairs for the backslashes and one to escape the
    // quote. For example, a\"b is written a\\\"b.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

}  // namespace

Child SpawnChild(const std::string& program, const std::vector<std::string>& args) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return {};
  ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  std::wstring commandLine = Quoted(program);
  for (const std::string& a : args) commandLine += L" " + Quoted(a);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = writeEnd;
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION info{};
  const std::wstring path(program.begin(), program.end());
  Child child;
  if (::CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                       &startup, &info)) {
    ::CloseHandle(info.hThread);
    child.process = reinterpret_cast<std::intptr_t>(info.hProcess);
  }
  ::CloseHandle(writeEnd);
  // The read end is stored even when CreateProcessW failed, and process then keeps its default
  // value.
  child.out = reinterpret_cast<std::intptr_t>(readEnd);
  return child;
}

std::string ReadChildLine(Child& child, int timeoutMs) {
  const HANDLE out = reinterpret_cast<HANDLE>(child.out);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string line;
  for (;;) {
    DWORD available = 0;
    if (!::PeekNamedPipe(out, nullptr, 0, nullptr, &available, nullptr)) break;  // the child is gone
    if (available == 0) {
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    char c = 0;
    DWORD got = 0;
    // One byte is read at a time, so nothing after the newline is taken from the pipe. A carriage
    // return before the newline is dropped.
    if (!::ReadFile(out, &c, 1, &got, nullptr) || got != 1 || c == '\n') break;
    if (c != '\r') line += c;
  }
  return line;
}

void KillChild(Child& child) {
  ::TerminateProcess(reinterpret_cast<HANDLE>(child.process), kKilledStatus);
}

int ReapChild(Child& child) {
  const HANDLE process = reinterpret_cast<HANDLE>(child.process);
  ::WaitForSingleObject(process, INFINITE);
  DWORD status = 0;
  ::GetExitCodeProcess(process, &status);
  ::CloseHandle(process);
  ::CloseHandle(reinterpret_cast<HANDLE>(child.out));
  return static_cast<int>(status);
}

}  // namespace rktest
