// The system-independent streams: the base classes' shared code, the
// platform streams over the system's descriptor calls (descriptors.h; the
// opening, positioning and attributes are the system files'), and the
// buffered input stream.
#include "plinth/streams.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "descriptors.h"
#include "faults.h"
#include "file_errors.h"
#include "plinth/native.h"

namespace plinth {
namespace filesupport {

using control::Operation;
using detail::InjectedError;
using detail::ThrowSystemError;

namespace {

// A buffered read at least this large goes straight to the caller's memory.
constexpr std::uint32_t kDirectToCallerBytes = 64 * 1024;
// The most one system read asks for.
constexpr std::uint32_t kReadStepBytes = 2 * 1024 * 1024;
// Cache pages are let go in steps of this many bytes behind the reader.
constexpr std::uint64_t kDropBehindBytes = 1 << 20;

void SyncData(int fd, const ustring& path) {
  if (const int e = InjectedError(Operation::kDataSync, path)) ThrowSystemError("sync", path, e);
  detail::SyncDescriptorData(fd, path);
}

}  // namespace

ByteStream_base::~ByteStream_base() = default;

void IByteStream::ReadExactly(void* data, std::uint32_t size) {
  const std::uint32_t got = ReadBlock(data, size);
  if (got != size) {
    throw io_error(
        ustring(), 0,
        "unexpected end of stream: wanted " + std::to_string(size) + " bytes, got " + std::to_string(got));
  }
}

// ---------------------------------------------------------------------------

OPlatformByteStream::OPlatformByteStream(bool handleSuppliedLater, const File& file,
                                         utility::Flags<unsigned> flags)
    : file_(file) {
  if (handleSuppliedLater) return;
  if (const int e = InjectedError(Operation::kCreate, file_.FullPath()))
    ThrowSystemError("open for writing", file_.FullPath(), e);
  fd_ = detail::OpenForWriting(file_.FullPath(), flags.Has(kStreamTruncate));
}

OPlatformByteStream::~OPlatformByteStream() {
  try {
    CloseHandle();
  } catch (const std::exception&) {
    // A destructor cannot report; callers that care call CloseHandle first.
  }
}

void OPlatformByteStream::SetPlatformHandle(int fd, bool dataSyncOnClose, bool wholeBufferWrites) {
  if (fd_ >= 0 && fd_ != fd) detail::CloseDescriptor(fd_);
  fd_ = fd;
  syncOnClose_ = dataSyncOnClose;
  wholeBuffers_ = wholeBufferWrites;
}

void OPlatformByteStream::CloseHandle() {
  if (fd_ < 0) return;
  const int fd = fd_;
  fd_ = -1;
  // Closed whatever the sync gives; a failed sync is the error reported.
  std::exception_ptr syncFailure;
  if (syncOnClose_) {
    try {
      SyncData(fd, file_.FullPath());
    } catch (const io_error&) {
      syncFailure = std::current_exception();
    }
  }
  const int closeError = detail::CloseDescriptor(fd);
  if (syncFailure) std::rethrow_exception(syncFailure);
  if (closeError != 0) ThrowSystemError("close", file_.FullPath(), closeError);
}

void OPlatformByteStream::Write(unsigned char byte) {
  WriteBlock(&byte, 1);
}

void OPlatformByteStream::WriteBlock(const void* data, std::uint32_t size) {
  if (fd_ < 0) ThrowSystemError("write", file_.FullPath(), EBADF);
  if (const int e = InjectedError(Operation::kWrite, file_.FullPath()))
    ThrowSystemError("write", file_.FullPath(), e);
  const auto* p = static_cast<const unsigned char*>(data);
  std::uint32_t left = size;
  while (left > 0) {
    const std::uint32_t n = detail::WriteSome(fd_, p, left, file_.FullPath());
    if (n == 0) ThrowSystemError("write", file_.FullPath(), ENOSPC);
    // The rest would go to an unaligned offset, which a direct descriptor
    // refuses or, worse, a buffered fallback accepts out of step.
    if (wholeBuffers_ && n < left) {
      throw io_error(file_.FullPath(), EIO,
                     "write '" + detail::PathForMessage(file_.FullPath()) + "': short write (" +
                         std::to_string(n) + " of " + std::to_string(left) + " bytes)");
    }
    p += n;
    left -= n;
  }
}

void OPlatformByteStream::OSFlush() {
  SyncData(fd_, file_.FullPath());
}

std::int64_t OPlatformByteStream::Length() const {
  return detail::DescriptorLength(fd_, file_.FullPath());
}

int OPlatformByteStream::GetPlatformHandle() const {
  return fd_;
}

// ---------------------------------------------------------------------------

IPlatformByteStream::IPlatformByteStream(const File& file, utility::Flags<unsigned> /*flags*/) : file_(file) {
  if (const int e = InjectedError(Operation::kOpenForReading, file_.FullPath()))
    ThrowSystemError("open for reading", file_.FullPath(), e);
  fd_ = detail::OpenForReading(file_.FullPath());
}

IPlatformByteStream::~IPlatformByteStream() {
  if (fd_ < 0) return;
  detail::DropCachedPages(fd_, 0, 0);
  detail::CloseDescriptor(fd_);
}

unsigned char IPlatformByteStream::Read() {
  unsigned char byte = 0;
  if (ReadBlock(&byte, 1) != 1) {
    throw io_error(file_.FullPath(), 0,
                   "read past the end of '" + detail::PathForMessage(file_.FullPath()) + "'");
  }
  return byte;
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
    const std::uint32_t n =
        detail::ReadSome(fd_, p + got, std::min(size - got, kReadStepBytes), file_.FullPath());
    if (n == 0) break;
    got += n;
    offset_ += n;
    if (offset_ - dropped_ >= kDropBehindBytes) {
      detail::DropCachedPages(fd_, dropped_, offset_ - dropped_);
      dropped_ = offset_;
    }
  }
  return got;
}

std::int64_t IPlatformByteStream::Length() const {
  return detail::DescriptorLength(fd_, file_.FullPath());
}

// ---------------------------------------------------------------------------

void IBufferedByteStream::BufferFree::operator()(unsigned char* p) const {
  native::AlignedFree(p);
}

IBufferedByteStream::IBufferedByteStream(IByteStream& source, std::uint32_t bufferSize,
                                         std::uint32_t alignment)
    : source_(source), size_(std::max<std::uint32_t>(bufferSize, 1)) {
  const bool powerOfTwo = alignment != 0 && (alignment & (alignment - 1)) == 0;
  alignment_ =
      powerOfTwo ? std::max<std::uint32_t>(alignment, alignof(std::max_align_t)) : alignof(std::max_align_t);
}

IBufferedByteStream::~IBufferedByteStream() = default;

bool IBufferedByteStream::Fill() {
  // Allocated on first need: a reader that takes its data in large blocks
  // never needs it (and a large fresh buffer costs a page fault per page).
  if (!buffer_) {
    buffer_.reset(static_cast<unsigned char*>(native::AlignedAlloc(size_, alignment_)));
    if (!buffer_) throw std::bad_alloc();
  }
  pos_ = 0;
  end_ = source_.ReadBlock(buffer_.get(), size_);
  return end_ > 0;
}

unsigned char IBufferedByteStream::Read() {
  if (pos_ == end_ && !Fill()) throw io_error(ustring(), 0, "read past the end of a buffered stream");
  return buffer_.get()[pos_++];
}

std::uint32_t IBufferedByteStream::ReadBlock(void* data, std::uint32_t size) {
  auto* out = static_cast<unsigned char*>(data);
  std::uint32_t got = 0;
  while (got < size) {
    if (pos_ == end_) {
      // A large request skips the copy: the system reads ahead for the
      // stream either way.
      if (size - got >= std::min(size_, kDirectToCallerBytes)) {
        const std::uint32_t n = source_.ReadBlock(out + got, size - got);
        got += n;
        break;
      }
      if (!Fill()) break;
    }
    const std::size_t n = std::min<std::size_t>(end_ - pos_, size - got);
    std::memcpy(out + got, buffer_.get() + pos_, n);
    pos_ += n;
    got += static_cast<std::uint32_t>(n);
  }
  return got;
}

}  // namespace filesupport
}  // namespace plinth
