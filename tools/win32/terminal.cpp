/*
 * Maps the stream to its Windows handle and tests for a console.
 */
#include "../terminal.h"

#include <io.h>
#include <windows.h>

namespace rktool {

bool IsTerminal(std::FILE* stream) {
  const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
  DWORD mode = 0;
  // Character devices pass GetFileType; only a console also has a console mode.
  return h != INVALID_HANDLE_VALUE && ::GetFileType(h) == FILE_TYPE_CHAR && ::GetConsoleMode(h, &mode) != 0;
}

}  // namespace rktool
