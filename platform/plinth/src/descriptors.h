// The system's calls on a stream's descriptor, which the shared stream code
// (streams.cpp) is built on: a POSIX descriptor, or a C runtime descriptor
// over a Win32 handle (win32_util.h). In src/posix/streams.cpp and
// src/win32/streams.cpp. Failures throw io_error naming `path` unless a
// function says otherwise.
#pragma once

#include <cstdint>

#include "plinth/types.h"

namespace plinth {
namespace detail {

// Opens the file for writing, creating it if missing and emptying it when
// asked ("open for writing").
int OpenForWriting(const ustring& path, bool truncate);
// Opens the file for reading once from start to end; a link at the path is
// refused (ELOOP) ("open for reading").
int OpenForReading(const ustring& path);
// Closes fd; 0, or the errno of a failed close. Never throws.
int CloseDescriptor(int fd);
// Makes the data written through fd durable on the device ("sync").
void SyncDescriptorData(int fd, const ustring& path);
// One write of up to size bytes at fd's position ("write"); how many were
// written, 0 when none could be.
std::uint32_t WriteSome(int fd, const void* data, std::uint32_t size, const ustring& path);
// One read of up to size bytes at fd's position ("read"); 0 at the end.
std::uint32_t ReadSome(int fd, void* data, std::uint32_t size, const ustring& path);
// The length of the file open on fd ("stat").
std::int64_t DescriptorLength(int fd, const ustring& path);
// Advice: the system may let go of its cached pages of the file from
// `offset` for `length` bytes (0: to the end). Never throws.
void DropCachedPages(int fd, std::uint64_t offset, std::uint64_t length);

}  // namespace detail
}  // namespace plinth
