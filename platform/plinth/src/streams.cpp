// The system-independent streams: the base classes' shared code, the
// one-byte calls and the buffered input stream.
#include "plinth/streams.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>

#include "file_errors.h"
#include "plinth/native.h"

namespace plinth {
namespace filesupport {

namespace {

// A buffered read at least this large goes straight to the caller's memory.
constexpr std::uint32_t kDirectToCallerBytes = 64 * 1024;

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

void OPlatformByteStream::Write(unsigned char byte) {
  WriteBlock(&byte, 1);
}

unsigned char IPlatformByteStream::Read() {
  unsigned char byte = 0;
  if (ReadBlock(&byte, 1) != 1) {
    throw io_error(file_.FullPath(), 0,
                   "read past the end of '" + detail::PathForMessage(file_.FullPath()) + "'");
  }
  return byte;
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
