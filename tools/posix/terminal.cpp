/*
 * Tells whether a stdio stream is attached to a terminal.
 */
#include "../terminal.h"

#include <unistd.h>

namespace rktool {

bool IsTerminal(std::FILE* stream) {
  return ::isatty(::fileno(stream)) != 0;
}

}  // namespace rktool
