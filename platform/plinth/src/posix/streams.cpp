// The POSIX side of the byte streams: opening, positioning, extended
// attributes, and the descriptor calls the shared stream code is built on
// (descriptors.h).
#include "plinth/streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <utility>

#include "descriptors.h"
#include "faults.h"
#include "posix_util.h"

namespace plinth {

namespace detail {

int OpenForWriting(const ustring& path, bool truncate) {
  const int fd =
      ::open(NativePath(path).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0666);
  if (fd < 0) ThrowSystemError("open for writing", path, errno);
  return fd;
}

int OpenForReading(const ustring& path) {
  const int fd = ::open(NativePath(path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) ThrowSystemError("open for reading", path, errno);
  // Advice only: a file system that ignores it is read all the same.
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return fd;
}

int CloseDescriptor(int fd) {
  // close() is not retried on EINTR: on Linux the descriptor is gone anyway.
  return ::close(fd) != 0 && errno != EINTR ? errno : 0;
}

void SyncDescriptorData(int fd, const ustring& path) {
  if (::fdatasync(fd) != 0) ThrowSystemError("sync", path, errno);
}

std::uint32_t WriteSome(int fd, const void* data, std::uint32_t size, const ustring& path) {
  for (;;) {
    const ssize_t n = ::write(fd, data, size);
    if (n >= 0) return static_cast<std::uint32_t>(n);
    if (errno != EINTR) ThrowSystemError("write", path, errno);
  }
}

std::uint32_t ReadSome(int fd, void* data, std::uint32_t size, const ustring& path) {
  for (;;) {
    const ssize_t n = ::read(fd, data, size);
    if (n >= 0) return static_cast<std::uint32_t>(n);
    if (errno != EINTR) ThrowSystemError("read", path, errno);
  }
}

std::int64_t DescriptorLength(int fd, const ustring& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) ThrowSystemError("stat", path, errno);
  return st.st_size;
}

void DropCachedPages(int fd, std::uint64_t offset, std::uint64_t length) {
  ::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_DONTNEED);
}

}  // namespace detail

namespace filesupport {

using control::Operation;
using detail::InjectedError;
using detail::ThrowSystemError;

namespace {

// An errno that says the file system keeps no extended attributes (the two
// names are one value on Linux, not everywhere).
bool AttributesUnsupported(int e) {
  return e == ENOTSUP || e == EOPNOTSUPP;
}

}  // namespace

// ---------------------------------------------------------------------------

void OPlatformByteStream::CurPos(std::int64_t position) {
  if (::lseek(fd_, static_cast<off_t>(position), SEEK_SET) < 0)
    ThrowSystemError("seek", file_.FullPath(), errno);
}

std::int64_t OPlatformByteStream::CurPos() const {
  const off_t pos = ::lseek(fd_, 0, SEEK_CUR);
  if (pos < 0) ThrowSystemError("seek", file_.FullPath(), errno);
  return pos;
}

void OPlatformByteStream::Truncate(std::int64_t length) {
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0)
    ThrowSystemError("truncate", file_.FullPath(), errno);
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
