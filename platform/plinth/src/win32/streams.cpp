// The Win32 side of the byte streams over file handles (held as CRT
// descriptors, see win32_util.h): opening, positioning, attributes, and the
// descriptor calls the shared stream code is built on (descriptors.h). The
// checksum attribute is an NTFS alternate data stream ("file:name") where
// the volume has named streams; elsewhere the file is written and read
// without one.
#include "plinth/streams.h"

#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>
#include <utility>

#include "descriptors.h"
#include "faults.h"
#include "win32_util.h"

namespace plinth {

namespace detail {

int OpenForWriting(const ustring& path, bool truncate) {
  const HANDLE h = ::CreateFileW(SystemPath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                 truncate ? CREATE_ALWAYS : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) ThrowWin32Error("open for writing", path, ::GetLastError());
  const int fd = DescriptorFor(h);
  if (fd < 0) ThrowSystemError("open for writing", path, errno);
  return fd;
}

int OpenForReading(const ustring& path) {
  // Sharing everything, as a POSIX reader: the file may be deleted while it
  // is read, and read while its writer still holds it after publishing it.
  const HANDLE h = ::CreateFileW(
      SystemPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) ThrowWin32Error("open for reading", path, ::GetLastError());
  if (HandleIsLink(h)) {
    ::CloseHandle(h);
    ThrowSystemError("open for reading", path, ELOOP);
  }
  const int fd = DescriptorFor(h);
  if (fd < 0) ThrowSystemError("open for reading", path, errno);
  return fd;
}

int CloseDescriptor(int fd) {
  return ::_close(fd) != 0 ? errno : 0;
}

void SyncDescriptorData(int fd, const ustring& path) {
  if (!::FlushFileBuffers(HandleOf(fd))) ThrowWin32Error("sync", path, ::GetLastError());
}

std::uint32_t WriteSome(int fd, const void* data, std::uint32_t size, const ustring& path) {
  DWORD n = 0;
  if (!::WriteFile(HandleOf(fd), data, size, &n, nullptr)) ThrowWin32Error("write", path, ::GetLastError());
  return n;
}

std::uint32_t ReadSome(int fd, void* data, std::uint32_t size, const ustring& path) {
  DWORD n = 0;
  if (!::ReadFile(HandleOf(fd), data, size, &n, nullptr)) ThrowWin32Error("read", path, ::GetLastError());
  return n;
}

std::int64_t DescriptorLength(int fd, const ustring& path) {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(HandleOf(fd), &size)) ThrowWin32Error("stat", path, ::GetLastError());
  return size.QuadPart;
}

void DropCachedPages(int, std::uint64_t, std::uint64_t) {
  // Windows takes no advice per range: the reader's FILE_FLAG_SEQUENTIAL_SCAN
  // is the hint its cache has.
}

}  // namespace detail

namespace filesupport {

using control::Operation;
using detail::HandleOf;
using detail::InjectedError;
using detail::SystemPath;
using detail::ThrowSystemError;
using detail::ThrowWin32Error;

namespace {

// The alternate data stream that stands for the attribute `name`.
std::wstring StreamPath(const ustring& file, const char* name) {
  std::wstring path = SystemPath(file) + L':';
  for (const char* c = name; *c != '\0'; ++c) path += static_cast<wchar_t>(static_cast<unsigned char>(*c));
  return path;
}

// Whether the volume under an open handle keeps named streams.
bool HasNamedStreams(HANDLE h) {
  DWORD flags = 0;
  return ::GetVolumeInformationByHandleW(h, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
         (flags & FILE_NAMED_STREAMS) != 0;
}

// Errors that say there is no such stream, or no streams at all.
bool NoStream(DWORD e) {
  return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == ERROR_INVALID_NAME ||
         e == ERROR_NOT_SUPPORTED || e == ERROR_INVALID_PARAMETER;
}

}  // namespace

// ---------------------------------------------------------------------------

void OPlatformByteStream::CurPos(std::int64_t position) {
  LARGE_INTEGER to{};
  to.QuadPart = position;
  if (!::SetFilePointerEx(HandleOf(fd_), to, nullptr, FILE_BEGIN))
    ThrowWin32Error("seek", file_.FullPath(), ::GetLastError());
}

std::int64_t OPlatformByteStream::CurPos() const {
  LARGE_INTEGER zero{}, at{};
  if (!::SetFilePointerEx(HandleOf(fd_), zero, &at, FILE_CURRENT))
    ThrowWin32Error("seek", file_.FullPath(), ::GetLastError());
  return at.QuadPart;
}

void OPlatformByteStream::Truncate(std::int64_t length) {
  const std::int64_t at = CurPos();
  CurPos(length);
  if (!::SetEndOfFile(HandleOf(fd_))) ThrowWin32Error("truncate", file_.FullPath(), ::GetLastError());
  CurPos(std::min(at, length));
}

bool OPlatformByteStream::SetAttribute(const char* name, const void* value, std::size_t size) {
  if (fd_ < 0) ThrowSystemError("set attribute", file_.FullPath(), EBADF);
  const int e = InjectedError(Operation::kSetAttribute, file_.FullPath());
  if (e == ENOTSUP) return false;
  if (e != 0) ThrowSystemError("set attribute", file_.FullPath(), e);
  if (!HasNamedStreams(HandleOf(fd_))) return false;
  // A stream has share modes of its own: the writer's exclusive open of
  // the file's data does not keep it from writing its attribute stream.
  const HANDLE h = ::CreateFileW(StreamPath(file_.FullPath(), name).c_str(), GENERIC_WRITE, 0, nullptr,
                                 CREATE_ALWAYS, FILE_FLAG_WRITE_THROUGH, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (NoStream(error)) return false;
    ThrowWin32Error("set attribute", file_.FullPath(), error);
  }
  DWORD written = 0;
  const bool ok = ::WriteFile(h, value, static_cast<DWORD>(size), &written, nullptr) && written == size;
  const DWORD error = ok ? 0 : ::GetLastError();
  ::CloseHandle(h);
  if (!ok) ThrowWin32Error("set attribute", file_.FullPath(), error != 0 ? error : ERROR_WRITE_FAULT);
  return true;
}

// ---------------------------------------------------------------------------

bool IPlatformByteStream::GetAttribute(const char* name, std::string& value) const {
  if (!HasNamedStreams(HandleOf(fd_))) return false;
  const HANDLE h = ::CreateFileW(StreamPath(file_.FullPath(), name).c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (NoStream(error)) return false;
    ThrowWin32Error("get attribute", file_.FullPath(), error);
  }
  std::string got;
  char chunk[256];
  DWORD n = 0;
  bool ok = true;
  while ((ok = ::ReadFile(h, chunk, sizeof chunk, &n, nullptr) != 0) && n > 0) got.append(chunk, n);
  const DWORD error = ok ? 0 : ::GetLastError();
  ::CloseHandle(h);
  if (!ok) ThrowWin32Error("get attribute", file_.FullPath(), error);
  value = std::move(got);
  return true;
}

}  // namespace filesupport
}  // namespace plinth
