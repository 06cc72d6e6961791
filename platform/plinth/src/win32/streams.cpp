// Byte streams over Win32 file handles (held as CRT descriptors, see
// win32_util.h). The checksum attribute is an NTFS alternate data stream
// ("file:name") where the volume has named streams; elsewhere the file is
// written and read without one.
#include "plinth/streams.h"

#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "faults.h"
#include "plinth/native.h"
#include "win32_util.h"

namespace plinth {
namespace filesupport {

using control::Operation;
using detail::HandleOf;
using detail::InjectedError;
using detail::SystemPath;
using detail::ThrowSystemError;
using detail::ThrowWin32Error;

namespace {

// The most one system read asks for.
constexpr std::uint32_t kReadStepBytes = 2 * 1024 * 1024;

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

std::int64_t LengthOf(int fd, const ustring& path) {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(HandleOf(fd), &size)) ThrowWin32Error("stat", path, ::GetLastError());
  return size.QuadPart;
}

}  // namespace

// ---------------------------------------------------------------------------

OPlatformByteStream::OPlatformByteStream(bool handleSuppliedLater, const File& file,
                                         utility::Flags<unsigned> flags)
    : file_(file) {
  if (handleSuppliedLater) return;
  if (const int e = InjectedError(Operation::kCreate, file_.FullPath()))
    ThrowSystemError("open for writing", file_.FullPath(), e);
  const HANDLE h =
      ::CreateFileW(SystemPath(file_.FullPath()).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                    flags.Has(kStreamTruncate) ? CREATE_ALWAYS : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) ThrowWin32Error("open for writing", file_.FullPath(), ::GetLastError());
  fd_ = detail::DescriptorFor(h);
  if (fd_ < 0) ThrowSystemError("open for writing", file_.FullPath(), errno);
}

OPlatformByteStream::~OPlatformByteStream() {
  try {
    CloseHandle();
  } catch (const std::exception&) {
    // A destructor cannot report; callers that care call CloseHandle first.
  }
}

void OPlatformByteStream::SetPlatformHandle(int fd, bool dataSyncOnClose, bool wholeBufferWrites) {
  if (fd_ >= 0 && fd_ != fd) ::_close(fd_);
  fd_ = fd;
  syncOnClose_ = dataSyncOnClose;
  wholeBuffers_ = wholeBufferWrites;
}

void OPlatformByteStream::CloseHandle() {
  if (fd_ < 0) return;
  const int fd = fd_;
  fd_ = -1;
  int syncError = 0;
  DWORD systemError = 0;
  if (syncOnClose_) {
    syncError = InjectedError(Operation::kDataSync, file_.FullPath());
    if (syncError == 0 && !::FlushFileBuffers(HandleOf(fd))) systemError = ::GetLastError();
  }
  const int closeError = ::_close(fd) != 0 ? errno : 0;
  if (syncError != 0) ThrowSystemError("sync", file_.FullPath(), syncError);
  if (systemError != 0) ThrowWin32Error("sync", file_.FullPath(), systemError);
  if (closeError != 0) ThrowSystemError("close", file_.FullPath(), closeError);
}

void OPlatformByteStream::WriteBlock(const void* data, std::uint32_t size) {
  if (fd_ < 0) ThrowSystemError("write", file_.FullPath(), EBADF);
  if (const int e = InjectedError(Operation::kWrite, file_.FullPath()))
    ThrowSystemError("write", file_.FullPath(), e);
  const auto* p = static_cast<const unsigned char*>(data);
  std::uint32_t left = size;
  while (left > 0) {
    DWORD n = 0;
    if (!::WriteFile(HandleOf(fd_), p, left, &n, nullptr))
      ThrowWin32Error("write", file_.FullPath(), ::GetLastError());
    if (n == 0) ThrowSystemError("write", file_.FullPath(), ENOSPC);
    // The rest would go to an unaligned offset, which unbuffered I/O refuses.
    if (wholeBuffers_ && n < left) {
      throw io_error(file_.FullPath(), EIO,
                     "write '" + detail::PathForMessage(file_.FullPath()) + "': short write (" +
                         std::to_string(n) + " of " + std::to_string(left) + " bytes)");
    }
    p += n;
    left -= n;
  }
}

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

void OPlatformByteStream::OSFlush() {
  if (const int e = InjectedError(Operation::kDataSync, file_.FullPath()))
    ThrowSystemError("sync", file_.FullPath(), e);
  if (!::FlushFileBuffers(HandleOf(fd_))) ThrowWin32Error("sync", file_.FullPath(), ::GetLastError());
}

void OPlatformByteStream::Truncate(std::int64_t length) {
  const std::int64_t at = CurPos();
  CurPos(length);
  if (!::SetEndOfFile(HandleOf(fd_))) ThrowWin32Error("truncate", file_.FullPath(), ::GetLastError());
  CurPos(std::min(at, length));
}

std::int64_t OPlatformByteStream::Length() const {
  return LengthOf(fd_, file_.FullPath());
}

int OPlatformByteStream::GetPlatformHandle() const {
  return fd_;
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

IPlatformByteStream::IPlatformByteStream(const File& file, utility::Flags<unsigned> /*flags*/) : file_(file) {
  if (const int e = InjectedError(Operation::kOpenForReading, file_.FullPath()))
    ThrowSystemError("open for reading", file_.FullPath(), e);
  // Sharing everything, as a POSIX reader: the file may be deleted while it
  // is read, and read while its writer still holds it after publishing it.
  const HANDLE h =
      ::CreateFileW(SystemPath(file_.FullPath()).c_str(), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) ThrowWin32Error("open for reading", file_.FullPath(), ::GetLastError());
  if (detail::HandleIsLink(h)) {
    ::CloseHandle(h);
    ThrowSystemError("open for reading", file_.FullPath(), ELOOP);
  }
  fd_ = detail::DescriptorFor(h);
  if (fd_ < 0) ThrowSystemError("open for reading", file_.FullPath(), errno);
}

IPlatformByteStream::~IPlatformByteStream() {
  if (fd_ >= 0) ::_close(fd_);
}

std::uint32_t IPlatformByteStream::ReadBlock(void* data, std::uint32_t size) {
  const detail::FaultHit fault = detail::CheckFault(Operation::kRead, file_.FullPath());
  if (fault.error != 0) ThrowSystemError("read", file_.FullPath(), fault.error);
  if (fault.shortRead) size = std::min(size, fault.shortReadBytes);
  auto* p = static_cast<unsigned char*>(data);
  std::uint32_t got = 0;
  while (got < size) {
    DWORD n = 0;
    if (!::ReadFile(HandleOf(fd_), p + got, std::min(size - got, kReadStepBytes), &n, nullptr)) {
      ThrowWin32Error("read", file_.FullPath(), ::GetLastError());
    }
    if (n == 0) break;
    got += n;
    offset_ += n;
  }
  return got;
}

std::int64_t IPlatformByteStream::Length() const {
  return LengthOf(fd_, file_.FullPath());
}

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
