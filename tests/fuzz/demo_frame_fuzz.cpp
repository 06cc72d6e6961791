// libFuzzer target: the demo host's frame reader on any cache file content
// (damaged, half-written, another program's) must not crash or hang, and
// must accept exactly the files whose record names the requested frame and
// whose hash matches (recomputed here on its own), with their pixels as
// stored. Input: 4 bytes choosing the frame, then the file's content; the
// input's bytes also make a frame that is written, read back and damaged.
#include <xxhash.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "demo_frame.h"
#include "plinth/files.h"
#include "plinth/streams.h"

namespace {

using rkdemo::FrameId;

// A cache file's content in memory, read as the cache's stream reads it.
class MemoryIn : public plinth::filesupport::IByteStream {
 public:
  MemoryIn(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
  unsigned char Read() override {
    if (pos_ >= size_) throw plinth::filesupport::io_error(u"memory", 0, "end of stream");
    return data_[pos_++];
  }
  std::uint32_t ReadBlock(void* data, std::uint32_t size) override {
    const std::size_t n = std::min<std::size_t>(size, size_ - pos_);
    if (n) std::memcpy(data, data_ + pos_, n);
    pos_ += n;
    return static_cast<std::uint32_t>(n);
  }

 private:
  const unsigned char* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

class MemoryOut : public plinth::filesupport::OByteStream {
 public:
  void Write(unsigned char byte) override { bytes.push_back(byte); }
  void WriteBlock(const void* data, std::uint32_t size) override {
    const auto* p = static_cast<const unsigned char*>(data);
    bytes.insert(bytes.end(), p, p + size);
  }
  std::vector<unsigned char> bytes;
};

void PutLE(unsigned char* out, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Whether content is a good cache file of id, by the documented layout.
bool IsGoodFile(const FrameId& id, const std::vector<unsigned char>& content) {
  constexpr std::size_t kHashed = 24;
  const std::size_t pixelBytes = id.PixelBytes();
  if (content.size() < rkdemo::kFrameRecordBytes + pixelBytes) return false;
  unsigned char record[kHashed] = {'R', 'K', 'D', 'F'};
  PutLE(record + 4, 1, 4);
  PutLE(record + 8, static_cast<std::uint32_t>(id.clip), 4);
  PutLE(record + 12, static_cast<std::uint32_t>(id.frame), 4);
  PutLE(record + 16, static_cast<std::uint32_t>(id.width), 4);
  PutLE(record + 20, static_cast<std::uint32_t>(id.height), 4);
  if (std::memcmp(content.data(), record, kHashed) != 0) return false;
  std::vector<unsigned char> hashed(content.begin(), content.begin() + kHashed);
  hashed.insert(hashed.end(), content.begin() + rkdemo::kFrameRecordBytes,
                content.begin() + rkdemo::kFrameRecordBytes + pixelBytes);
  unsigned char stored[8];
  PutLE(stored, XXH3_64bits(hashed.data(), hashed.size()), 8);
  return std::memcmp(stored, content.data() + kHashed, 8) == 0;
}

// Reads content as id's cache file; traps unless the reader accepts exactly
// the good files and returns their pixels as stored. Returns whether it
// accepted.
bool CheckRead(const FrameId& id, const std::vector<unsigned char>& content) {
  MemoryIn in(content.data(), content.size());
  std::vector<std::uint32_t> pixels;
  bool accepted = false;
  try {
    pixels = rkdemo::ReadFramePayload(in, id);
    accepted = true;
  } catch (const rkdemo::FrameReadBackWrong&) {
  } catch (const plinth::filesupport::io_error&) {
    // the file ended early
    if (content.size() >= rkdemo::kFrameRecordBytes + id.PixelBytes()) __builtin_trap();
  }
  if (accepted != IsGoodFile(id, content)) __builtin_trap();
  if (accepted &&
      (pixels.size() != id.PixelCount() ||
       std::memcmp(pixels.data(), content.data() + rkdemo::kFrameRecordBytes, id.PixelBytes()) != 0))
    __builtin_trap();
  return accepted;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const FrameId id{data[0] % rkdemo::kClips, data[1], 1 + data[2] % 64, 1 + data[3] % 64};
  const std::vector<unsigned char> content(data + 4, data + size);
  CheckRead(id, content);

  // A frame whose pixels are the input's bytes, written as the demo writes it.
  std::vector<std::uint32_t> pixels(id.PixelCount());
  auto* raw = reinterpret_cast<unsigned char*>(pixels.data());
  for (std::size_t i = 0; i < id.PixelBytes(); ++i)
    raw[i] = content.empty() ? 0 : content[i % content.size()];
  MemoryOut out;
  if (rkdemo::WriteFramePayload(out, id, pixels.data()) != out.bytes.size() ||
      out.bytes.size() != rkdemo::kFrameRecordBytes + id.PixelBytes())
    __builtin_trap();
  if (!CheckRead(id, out.bytes)) __builtin_trap();  // its own file must read back
  // Padding after the payload, as the cache adds it, changes nothing.
  std::vector<unsigned char> padded = out.bytes;
  padded.resize(padded.size() + 1 + data[2], data[3]);
  if (!CheckRead(id, padded)) __builtin_trap();
  // One byte changed, or the file cut short, wherever the input says.
  if (size >= 8) {
    std::vector<unsigned char> damaged = out.bytes;
    const std::size_t at = (data[size - 1] | data[size - 2] << 8) % damaged.size();
    damaged[at] ^= static_cast<unsigned char>(data[size - 3] | 1);
    CheckRead(id, damaged);
    damaged.resize(at);
    if (CheckRead(id, damaged)) __builtin_trap();
  }
  return 0;
}
