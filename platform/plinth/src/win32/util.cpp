#include <fcntl.h>
#include <io.h>

#include <cerrno>

#include "win32_util.h"

namespace plinth {
namespace detail {

std::wstring SystemPath(const ustring& path) {
  std::wstring wide(path.begin(), path.end());
  if (wide.rfind(L"\\\\?\\", 0) == 0) return wide;
  // A UNC name keeps its server and share after the prefix: \\server\share\a becomes
  // \\?\UNC\server\share\a, substr(2) dropping the two leading backslashes.
  if (wide.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + wide.substr(2);
  return L"\\\\?\\" + wide;
}

int ErrnoFromWin32(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EWOULDBLOCK;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
      return ENOTSUP;
    case ERROR_CANT_ACCESS_FILE:
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    // Any code not listed becomes EIO.
    default:
      return EIO;
  }
}

void ThrowWin32Error(const char* op, const ustring& path, DWORD error) {
  const int code = ErrnoFromWin32(error);
  // Not-found codes skip the message formatting and get their own exception type.
  if (code == ENOENT) throw filesupport::file_not_found_exception(path, code);
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // n counts the characters written; when formatting fails the reason is a fixed text.
  ustring reason = n != 0 ? ustring(text, text + n) : u"unknown error";
  if (text != nullptr) ::LocalFree(text);
  // The system text ends in a line break and can carry spaces, which would otherwise land before
  // the "(Windows error" part.
  while (!reason.empty() && (reason.back() == u'\n' || reason.back() == u'\r' || reason.back() == u' '))
    reason.pop_back();
  throw filesupport::io_error(path, code,
                              std::string(op) + " '" + PathForMessage(path) + "': " + PathForMessage(reason) +
                                  " (Windows error " + std::to_string(error) + ")");
}

int DescriptorFor(HANDLE handle) {
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY);
  if (fd < 0) {
    // errno is saved across CloseHandle so the caller sees the value _open_osfhandle left.
    const int e = errno;
    ::CloseHandle(handle);
    errno = e;
  }
  return fd;
}

NameInfo LookAt(const ustring& path) {
  NameInfo info;
  const DWORD attributes = ::GetFileAttributesW(SystemPath(path).c_str());
  // Every failure, not found included, reads as a name that does not exist, with attributes 0.
  if (attributes == INVALID_FILE_ATTRIBUTES) return info;
  info.exists = true;
  info.attributes = attributes;
  return info;
}

bool HandleIsLink(HANDLE handle) {
  // If the query fails, the result is false, whatever the zeroed struct holds.
  FILE_BASIC_INFO basic{};
  return ::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) &&
         (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace detail
}  // namespace plinth
