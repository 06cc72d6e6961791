// Helpers shared by the POSIX implementation files: path conversion at the
// system-call boundary (the io_error helpers are file_errors.h's).
#pragma once

#include <string>

#include "file_errors.h"
#include "plinth/types.h"

namespace plinth {
namespace detail {

// The UTF-8 spelling of a UTF-16 path, as the system calls want it. Throws
// std::invalid_argument for ill-formed UTF-16.
std::string NativePath(const ustring& path);

}  // namespace detail
}  // namespace plinth
