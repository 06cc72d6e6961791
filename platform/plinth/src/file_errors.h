// The construction of io_error values, shared by the POSIX and the Win32
// files. Codes are errno values on every system, so callers and tests test
// one set of codes; the Win32 files translate the system's own codes.
#pragma once

#include <string>

#include "plinth/files.h"
#include "plinth/types.h"

namespace plinth {
namespace detail {

// UTF-8 for messages: never throws, replaces what cannot be converted.
std::string PathForMessage(const ustring& path);

// The error for a failed operation `op` on path with errno `code`:
// file_not_found_exception for ENOENT and ENOTDIR, io_error otherwise.
[[noreturn]] void ThrowSystemError(const char* op, const ustring& path, int code);

}  // namespace detail
}  // namespace plinth
