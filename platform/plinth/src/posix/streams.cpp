#include "plinth/streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "faults.h"
#include "plinth/native.h"
#include "posix_util.h"

namespace plinth {
namespace filesupport {

using control::Operation;
using detail::InjectedError;
using detail::NativePath;
using detail::ThrowSystemError;

namespace {

// Cache pages are let go in steps of this many bytes behind the reader.
constexpr std::uint64_t kDropBehindBytes = 1 << 20;
// The most one system read asks for.
constexpr std::uint32_t kReadStepBytes = 2 * 1024 * 1024;

// An errno that says the file system keeps no extended attributes (the two
// names are one value on Linux, not everywhere).
bool AttributesUnsupported(int e) {
  return e == ENOTSUP || e == EOPNOTSUPP;
}

}  // namespace

// ---------------------------------------------------------------------------

OPlatformByteStream::OPlatformByteStream(bool handleSuppliedLater, const File& file,
                                         utility::Flags<unsigned> flags)
    : file_(file) {
  if (handleSuppliedLater) return;
  if (const int e = InjectedError(Operation::kCreate, file_.FullPath()))
    ThrowSystemError("open for writing", file_.FullPath(), e);
  const int mode = O_WRONLY | O_CREAT | O_CLOEXEC | (flags.Has(kStreamTruncate) ? O_TRUNC : 0);
  fd_ = ::open(NativePath(file_.FullPath()).c_str(), mode, 0666);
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
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
  syncOnClose_ = dataSyncOnClose;
  wholeBuffers_ = wholeBufferWrites;
}

void OPlatformByteStream::CloseHandle() {
  if (fd_ < 0) return;
  const int fd = fd_;
  fd_ = -1;
  int syncError = 0;
  if (syncOnClose_) {
    syncError = InjectedError(Operation::kDataSync, file_.FullPath());
    if (syncError == 0 && ::fdatasync(fd) != 0) syncError = errno;
  }
  // close() is not retried on EINTR: on Linux the descriptor is gone anyway.
  const int closeResult = ::close(fd);
  const int closeError = closeResult != 0 && errno != EINTR ? errno : 0;
  if (syncError != 0) ThrowSystemError("sync", file_.FullPath(), syncError);
  if (closeError != 0) ThrowSystemError("close", file_.FullPath(), closeError);
}

void OPlatformByteStream::WriteBlock(const void* data, std::uint32_t size) {
  if (fd_ < 0) ThrowSystemError("write", file_.FullPath(), EBADF);
  if (const int e = InjectedError(Operation::kWrite, file_.FullPath()))
    ThrowSystemError("write", file_.FullPath(), e);
  const auto* p = static_cast<const unsigned char*>(data);
  std::uint32_t left = size;
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowSystemError("write", file_.FullPath(), errno);
    }
    if (n == 0) ThrowSystemError("write", file_.FullPath(), ENOSPC);
    // The rest would go to an unaligned offset, which a direct descriptor
    // refuses or, worse, a buffered fallback accepts out of step.
    if (wholeBuffers_ && static_cast<std::uint32_t>(n) < left) {
      throw io_error(file_.FullPath(), EIO,
                     "write '" + detail::PathForMessage(file_.FullPath()) + "': short write (" +
                         std::to_string(n) + " of " + std::to_string(left) +
                         " bytes): " + std::strerror(EIO) + " (errno " + std::to_string(EIO) + ")");
    }
    p += n;
    left -= static_cast<std::uint32_t>(n);
  }
}

void OPlatformByteStream::CurPos(std::int64_t position) {
  if (::lseek(fd_, static_cast<off_t>(position), SEEK_SET) < 0)
    ThrowSystemError("seek", file_.FullPath(), errno);
}

std::int64_t OPlatformByteStream::CurPos() const {
  const off_t pos = ::lseek(fd_, 0, SEEK_CUR);
  if (pos < 0) ThrowSystemError("seek", file_.FullPath(), errno);
  return pos;
}

void OPlatformByteStream::OSFlush() {
  int e = InjectedError(Operation::kDataSync, file_.FullPath());
  if (e == 0 && ::fdatasync(fd_) != 0) e = errno;
  if (e != 0) ThrowSystemError("sync", file_.FullPath(), e);
}

void OPlatformByteStream::Truncate(std::int64_t length) {
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0)
    ThrowSystemError("truncate", file_.FullPath(), errno);
}

std::int64_t OPlatformByteStream::Length() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) ThrowSystemError("stat", file_.FullPath(), errno);
  return st.st_size;
}

int OPlatformByteStream::GetPlatformHandle() const {
  return fd_;
}

bool OPlatformByteStream::SetAttribute(const char* name, const void* value, std::size_t size) {
  if (fd_ < 0) ThrowSystemError("set attribute", file_.FullPath(), EBADF);
  int e = InjectedError(Operation::kSetAttribute, file_.FullPath());
  if (e == 0 && ::fsetxattr(fd_, name, value, size, 0) != 0) e = errno;
  if (e == 0) return true;
  if (AttributesUnsupported(e)) return false;
  ThrowSystemError("set attribute", file_.FullPath(), e);
}

// ---------------------------------------------------------------------------

IPlatformByteStream::IPlatformByteStream(const File& file, utility::Flags<unsigned> /*flags*/) : file_(file) {
  if (const int e = InjectedError(Operation::kOpenForReading, file_.FullPath()))
    ThrowSystemError("open for reading", file_.FullPath(), e);
  fd_ = ::open(NativePath(file_.FullPath()).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd_ < 0) ThrowSystemError("open for reading", file_.FullPath(), errno);
  // Advice only: a file system that ignores it is read all the same.
  ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

IPlatformByteStream::~IPlatformByteStream() {
  if (fd_ >= 0) {
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd_);
  }
}

std::uint32_t IPlatformByteStream::ReadBlock(void* data, std::uint32_t size) {
  const detail::FaultHit fault = detail::CheckFault(Operation::kRead, file_.FullPath());
  if (fault.error != 0) ThrowSystemError("read", file_.FullPath(), fault.error);
  if (fault.shortRead) size = std::min(size, fault.shortReadBytes);
  auto* p = static_cast<unsigned char*>(data);
  std::uint32_t got = 0;
  while (got < size) {
    // Large requests go to the system in steps: its read-ahead keeps the
    // device busy between steps, where one huge read waits for each window.
    const ssize_t n = ::read(fd_, p + got, std::min(size - got, kReadStepBytes));
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowSystemError("read", file_.FullPath(), errno);
    }
    if (n == 0) break;
    got += static_cast<std::uint32_t>(n);
    offset_ += static_cast<std::uint64_t>(n);
    if (offset_ - dropped_ >= kDropBehindBytes) {
      ::posix_fadvise(fd_, static_cast<off_t>(dropped_), static_cast<off_t>(offset_ - dropped_),
                      POSIX_FADV_DONTNEED);
      dropped_ = offset_;
    }
  }
  return got;
}

std::int64_t IPlatformByteStream::Length() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) ThrowSystemError("stat", file_.FullPath(), errno);
  return st.st_size;
}

bool IPlatformByteStream::GetAttribute(const char* name, std::string& value) const {
  for (;;) {
    ssize_t n = ::fgetxattr(fd_, name, nullptr, 0);
    std::string got;
    if (n > 0) {
      got.resize(static_cast<std::size_t>(n));
      n = ::fgetxattr(fd_, name, got.data(), got.size());
    }
    if (n >= 0) {
      got.resize(static_cast<std::size_t>(n));
      value = std::move(got);
      return true;
    }
    if (errno == ERANGE) continue;  // it grew between the two calls
    if (errno == ENODATA || AttributesUnsupported(errno)) return false;
    ThrowSystemError("get attribute", file_.FullPath(), errno);
  }
}

}  // namespace filesupport
}  // namespace plinth
