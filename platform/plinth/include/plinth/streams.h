// Byte streams over files.
//
// A stream belongs to one thread at a time. Failures throw
// plinth::filesupport::io_error / file_not_found_exception (files.h), with
// the errno and a message naming the file. Opening, writing, syncing and
// reading can be made to fail on purpose through plinth/control.h.
//
// Unbuffered I/O. Writes: an OPlatformByteStream given a handle from
// native::OpenExistingForUnbufferedWrite passes each WriteBlock straight to
// the descriptor; with whole-buffer writes on, a short write is an error,
// never retried at an unaligned offset. Reads: an IBufferedByteStream over
// an IPlatformByteStream switches the descriptor to O_DIRECT when its
// alignment allows and reads whole aligned buffers at aligned offsets, so a
// cold file is read without filling the OS cache; where the file system
// refuses direct reads it quietly reads through the cache instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plinth/export.h"
#include "plinth/files.h"
#include "plinth/types.h"

namespace plinth {
namespace filesupport {

class PLINTH_API ByteStream_base {
 public:
  virtual ~ByteStream_base();
};

class PLINTH_API OByteStream : public virtual ByteStream_base {
 public:
  virtual void Write(unsigned char byte) = 0;
  // Writes all `size` bytes or throws.
  virtual void WriteBlock(const void* data, std::uint32_t size) = 0;
};

class PLINTH_API IByteStream : public virtual ByteStream_base {
 public:
  // Throws io_error at the end of the stream.
  virtual unsigned char Read() = 0;
  // Reads up to `size` bytes; returns how many were read (fewer only at the end).
  virtual std::uint32_t ReadBlock(void* data, std::uint32_t size) = 0;
  // Reads exactly `size` bytes or throws io_error.
  void ReadExactly(void* data, std::uint32_t size);
};

// Flags for the platform streams.
inline constexpr unsigned kStreamRead = 1;      // IPlatformByteStream: open for reading
inline constexpr unsigned kStreamWrite = 1;     // OPlatformByteStream: open for writing
inline constexpr unsigned kStreamTruncate = 2;  // OPlatformByteStream: truncate on open

// An output stream on an operating-system file handle.
class PLINTH_API OPlatformByteStream : public OByteStream {
 public:
  // With handleSuppliedLater false the file is opened (created if missing)
  // for writing; with true the derived class opens it itself and passes the
  // handle through SetPlatformHandle.
  OPlatformByteStream(bool handleSuppliedLater, const File& file, utility::Flags<unsigned> flags);
  ~OPlatformByteStream() override;  // closes the handle (after a data sync if requested)

  void Write(unsigned char byte) override;
  void WriteBlock(const void* data, std::uint32_t size) override;
  virtual void CurPos(std::int64_t position);
  virtual std::int64_t CurPos() const;
  virtual void OSFlush();  // pushes written data to the device (fdatasync); io_error on failure
  virtual void Truncate(std::int64_t length);
  virtual std::int64_t Length() const;
  virtual int GetPlatformHandle() const;
  // Sets the extended attribute `name` ("user." namespace) of the open file
  // to `size` bytes, through the descriptor (no link is followed). Returns
  // false where the file system keeps no extended attributes (ENOTSUP);
  // other failures throw io_error.
  bool SetAttribute(const char* name, const void* value, std::size_t size);

  const File& GetFile() const { return file_; }

 protected:
  // Takes ownership of fd. With dataSyncOnClose the data is synced to the
  // device before the handle is closed. With wholeBufferWrites (for a
  // direct descriptor, whose writes must stay aligned) a write that stores
  // fewer bytes than given is an io_error (EIO) instead of being continued.
  void SetPlatformHandle(int fd, bool dataSyncOnClose, bool wholeBufferWrites = false);
  // Closes the handle now; errors of the final sync or close throw io_error
  // (the handle is closed either way).
  void CloseHandle();

 private:
  File file_;
  int fd_ = -1;
  bool syncOnClose_ = false;
  bool wholeBuffers_ = false;
};

// An input stream on an operating-system file handle, for reading a file
// once from start to end: the system is told so (it reads ahead in large
// requests, faster than one direct read at a time), and the pages read are
// dropped from its cache behind the reader, so a read leaves no copy of the
// file in memory besides the reader's own. A symbolic link at the path is
// refused (io_error, ELOOP).
class PLINTH_API IPlatformByteStream : public IByteStream {
 public:
  IPlatformByteStream(const File& file, utility::Flags<unsigned> flags);
  ~IPlatformByteStream() override;
  unsigned char Read() override;
  std::uint32_t ReadBlock(void* data, std::uint32_t size) override;
  std::int64_t Length() const;
  // The value of the open file's extended attribute `name`, through the
  // descriptor. Returns false, with `value` untouched, when the file has no
  // such attribute or its file system keeps none; other failures throw
  // io_error.
  bool GetAttribute(const char* name, std::string& value) const;

 private:
  File file_;
  int fd_ = -1;
  std::uint64_t offset_ = 0;   // the descriptor's position: only this stream moves it
  std::uint64_t dropped_ = 0;  // the cache pages before this offset were let go
};

// A buffered input stream over another input stream. Its buffer is aligned
// to `alignment` and allocated when first needed; a request of 64 KiB or
// more (or at least the buffer's size) goes straight to the caller's memory.
class PLINTH_API IBufferedByteStream : public IByteStream {
 public:
  // REQUIRES: source outlives this stream; bufferSize > 0.
  IBufferedByteStream(IByteStream& source, std::uint32_t bufferSize, std::uint32_t alignment);
  ~IBufferedByteStream() override;
  unsigned char Read() override;
  std::uint32_t ReadBlock(void* data, std::uint32_t size) override;

 private:
  struct BufferFree {
    void operator()(unsigned char* p) const;
  };
  bool Fill();
  IByteStream& source_;
  std::unique_ptr<unsigned char, BufferFree> buffer_;
  std::uint32_t size_ = 0;
  std::uint32_t alignment_ = 0;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

}  // namespace filesupport
}  // namespace plinth
