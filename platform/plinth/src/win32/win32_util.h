// Helpers shared by the Win32 implementation files.
//
// Paths: the platform keeps full DOS paths with "\" separators (C:\a\b,
// \\server\share\a); every system call gets the \\?\ form of one, so a
// name past MAX_PATH works and no "." or trailing dot is reinterpreted.
// Handles: the streams and the unbuffered writer keep a C runtime
// descriptor made from the Win32 handle (_open_osfhandle), so the
// platform's interface carries the same int descriptor on every system.
// Errors: Win32 codes are translated to errno values (file_errors.h);
// ERROR_FILE_NOT_FOUND and ERROR_PATH_NOT_FOUND become
// file_not_found_exception.
#pragma once

#include <windows.h>

#include <string>

#include "file_errors.h"
#include "plinth/types.h"

namespace plinth {
namespace detail {

// The \\?\ form of a full path, for the system's wide-character calls.
std::wstring SystemPath(const ustring& path);

// The errno value that stands for a Win32 error code.
int ErrnoFromWin32(DWORD error);

// ThrowSystemError for a failed Win32 call: the message gives the system's
// text and its code, Code() the errno equivalent.
[[noreturn]] void ThrowWin32Error(const char* op, const ustring& path, DWORD error);

// A CRT descriptor that owns handle (closed with _close), or -1 (the handle
// then closed) with errno set.
int DescriptorFor(HANDLE handle);
inline HANDLE HandleOf(int fd);

// What one look at a name tells, the name itself never followed.
struct NameInfo {
  bool exists = false;
  DWORD attributes = 0;
  bool IsLink() const { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
  bool IsFolder() const { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
  bool IsRegularFile() const { return exists && !IsLink() && !IsFolder(); }
};
NameInfo LookAt(const ustring& path);

// Whether an open handle names a reparse point (a link or a junction).
bool HandleIsLink(HANDLE handle);

}  // namespace detail
}  // namespace plinth

#include <io.h>

inline HANDLE plinth::detail::HandleOf(int fd) {
  return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}
