// The demo host's frames on disk: the header bytes a frame's cache file
// name carries, and the layout of the file's payload, written and read
// back with its check. Kept apart from the host so that the reader can be
// fuzzed on its own.
//
// A frame's cache file holds a 32-byte record, then the pixels (4 bytes
// each, in the machine's order); the cache pads the file after them.
//   bytes  0- 3  magic "RKDF"
//   bytes  4- 7  format (1)
//   bytes  8-23  clip, frame, width, height
//   bytes 24-31  XXH3-64 of bytes 0-23 and the pixels
// The record's fields are little-endian, so a file means the same on any
// machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "plinth/guid.h"
#include "plinth/streams.h"
#include "rkcache/types.h"

namespace rkdemo {

constexpr int kClips = 4;
constexpr int kMaxFrame = 999999;
constexpr int kMaxSide = 8192;  // pixels, either side

constexpr std::size_t kFrameRecordBytes = 32;
constexpr std::size_t kFrameHeaderBytes = 16;  // clip, frame, width, height

// Which frame, at which size: what a request asks for and what a cache
// file must be of.
struct FrameId {
  int clip = 0;
  int frame = 0;
  int width = 0;
  int height = 0;

  std::size_t PixelCount() const {
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  }
  std::size_t PixelBytes() const { return PixelCount() * sizeof(std::uint32_t); }
  bool operator==(const FrameId& other) const {
    return clip == other.clip && frame == other.frame && width == other.width && height == other.height;
  }
};

// A frame's GUID: a hash of its clip and frame numbers, so that the same
// frame has the same GUID in every run, and GUIDs spread over the cache
// folder's sub-folders as random ones do.
plinth::utility::Guid FrameGuid(int clip, int frame);

// The header bytes of a frame's cache file name, and back. DecodeFrameHeader
// throws std::invalid_argument for bytes that cannot be one of ours.
void EncodeFrameHeader(const FrameId& id, RK_HeaderBytes& header);
FrameId DecodeFrameHeader(const RK_HeaderBytes& header);

// Thrown by ReadFramePayload for a file that is not the expected frame's
// or whose pixels fail their check.
class FrameReadBackWrong : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes the record and the id.PixelCount() pixels; returns the bytes written.
std::size_t WriteFramePayload(plinth::filesupport::OByteStream& stream, const FrameId& id,
                              const std::uint32_t* pixels);

// Reads the payload of id's cache file and returns its pixels once their
// check has passed. Bytes after the payload are not read. Throws
// FrameReadBackWrong, or the stream's io_error when the file ends early.
std::vector<std::uint32_t> ReadFramePayload(plinth::filesupport::IByteStream& stream, const FrameId& id);

}  // namespace rkdemo
