// Whether a standard stream of the tools is an interactive terminal, so
// that they ask before a purge and redraw their progress in place only for
// a person watching. One file per system: posix/ and win32/.
#pragma once

#include <cstdio>

namespace rktool {

// A terminal on POSIX; a console on Windows (not a pipe, a file or the
// NUL device, which the C runtime's _isatty takes for one).
bool IsTerminal(std::FILE* stream);

}  // namespace rktool
