/*
 * Turns a failed system call's errno into the exception thrown to callers: ENOENT and ENOTDIR
 * become file_not_found_exception, any other code an io_error whose message names the operation,
 * the path in UTF-8, the system's text for the code and the number itself. Both types keep the
 * path and the code.
 */
#include "file_errors.h"

#include <boost/locale/encoding_utf.hpp>
#include <cerrno>
#include <cstring>

namespace plinth {
namespace detail {

std::string PathForMessage(const ustring& path) {
  // The skip policy drops what cannot be converted, so a path holding an unpaired surrogate still
  // yields a message.
  return boost::locale::conv::utf_to_utf<char>(path, boost::locale::conv::skip);
}

void ThrowSystemError(const char* op, const ustring& path, int code) {
  if (code == ENOENT || code == ENOTDIR) throw filesupport::file_not_found_exception(path, code);
  throw filesupport::io_error(path, code,
                              std::string(op) + " '" + PathForMessage(path) + "': " + std::strerror(code) +
                                  " (errno " + std::to_string(code) + ")");
}

}  // namespace detail

namespace filesupport {

io_error::io_error(const ustring& path, int code, const std::string& what)
    : std::runtime_error(what), path_(path), code_(code) {}

file_not_found_exception::file_not_found_exception(const ustring& path)
    : file_not_found_exception(path, ENOENT) {}

file_not_found_exception::file_not_found_exception(const ustring& path, int code)
    : io_error(path, code,
               "file not found '" + detail::PathForMessage(path) + "': " + std::strerror(code) + " (errno " +
                   std::to_string(code) + ")") {}

}  // namespace filesupport
}  // namespace plinth
