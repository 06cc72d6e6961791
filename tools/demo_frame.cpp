/*
 * Writes a frame's cache payload and reads it back with its check. FillRecord builds the record a
 * given FrameId must have. The writer hashes that record with the pixels and stores the hash after
 * it. The reader rebuilds the expected record, compares it with what it read, and only then reads
 * and hashes the pixels. The header bytes and FrameGuid use the same little-endian field encoding.
 */
#include "demo_frame.h"

#include <xxhash.h>

#include <cstring>
#include <memory>
#include <new>

namespace rkdemo {
namespace {

constexpr unsigned char kMagic[4] = {'R', 'K', 'D', 'F'};
constexpr std::uint32_t kFormat = 1;
// The hash covers the record's fields and the pixels, so a file whose bytes
// changed, or that belongs to another frame, is caught on reading.
constexpr std::size_t kHashedRecordBytes = 24;

// Little-endian fields, whatever the machine's byte order.
template <class T>
void PutLE(unsigned char* out, T v) {
  // Byte i is v shifted right by 8i, so the uint32 0x01020304 is stored as 04 03 02 01.
  for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}
template <class T>
T GetLE(const unsigned char* in) {
  T v = 0;
  // The inner cast widens each byte to T before the shift, so shifts of 32 or 56 for a uint64 are
  // done in T and not in int.
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(in[i]) << (8 * i));
  return v;
}

// The record as id's file must begin, its hash left zero.
void FillRecord(const FrameId& id, unsigned char* record) {
  std::memcpy(record, kMagic, sizeof kMagic);
  PutLE<std::uint32_t>(record + 4, kFormat);
  PutLE<std::uint32_t>(record + 8, static_cast<std::uint32_t>(id.clip));
  PutLE<std::uint32_t>(record + 12, static_cast<std::uint32_t>(id.frame));
  PutLE<std::uint32_t>(record + 16, static_cast<std::uint32_t>(id.width));
  PutLE<std::uint32_t>(record + 20, static_cast<std::uint32_t>(id.height));
  // Bytes 24 to 31 start as zero; WriteFramePayload then puts the hash there, and the reader
  // compares only the first 24 bytes.
  std::memset(record + kHashedRecordBytes, 0, kFrameRecordBytes - kHashedRecordBytes);
}

struct XxhStateFree {
  void operator()(XXH3_state_t* state) const { XXH3_freeState(state); }
};

std::uint64_t PayloadHash(const unsigned char* record, const void* pixels, std::size_t pixelBytes) {
  // The unique_ptr frees the state on every path, including the throw. Any xxhash failure, a null
  // state included, is reported as std::bad_alloc.
  const std::unique_ptr<XXH3_state_t, XxhStateFree> state(XXH3_createState());
  if (!state || XXH3_64bits_reset(state.get()) != XXH_OK ||
      XXH3_64bits_update(state.get(), record, kHashedRecordBytes) != XXH_OK ||
      XXH3_64bits_update(state.get(), pixels, pixelBytes) != XXH_OK)
    throw std::bad_alloc();
  return XXH3_64bits_digest(state.get());
}

}  // namespace

plinth::utility::Guid FrameGuid(int clip, int frame) {
  unsigned char key[8];
  PutLE<std::uint32_t>(key, static_cast<std::uint32_t>(clip));
  PutLE<std::uint32_t>(key + 4, static_cast<std::uint32_t>(frame));
  // The key is clip then frame in little-endian order, so the same frame gives the same GUID on
  // any machine. The two halves of the 128-bit hash become the GUID's two parts.
  const XXH128_hash_t h = XXH3_128bits_withSeed(key, sizeof key, 0x524B44454D4FULL);
  return plinth::utility::Guid(h.high64, h.low64);
}

void EncodeFrameHeader(const FrameId& id, RK_HeaderBytes& header) {
  header.resize(kFrameHeaderBytes);
  PutLE<std::uint32_t>(&header[0], static_cast<std::uint32_t>(id.clip));
  PutLE<std::uint32_t>(&header[4], static_cast<std::uint32_t>(id.frame));
  PutLE<std::uint32_t>(&header[8], static_cast<std::uint32_t>(id.width));
  PutLE<std::uint32_t>(&header[12], static_cast<std::uint32_t>(id.height));
}

FrameId DecodeFrameHeader(const RK_HeaderBytes& header) {
  // The fields are read as unsigned, so a negative value that was cast on writing comes back large
  // and fails the range check; for example, clip 0xFFFFFFFF is not below kClips.
  if (header.size() != kFrameHeaderBytes) throw std::invalid_argument("frame header: wrong length");
  const std::uint32_t clip = GetLE<std::uint32_t>(&header[0]), frame = GetLE<std::uint32_t>(&header[4]);
  const std::uint32_t width = GetLE<std::uint32_t>(&header[8]), height = GetLE<std::uint32_t>(&header[12]);
  // Sides of 1 to kMaxSide keep PixelBytes at most 8192 × 8192 × 4 = 268435456 bytes.
  if (clip >= kClips || frame > kMaxFrame || width < 1 || width > kMaxSide || height < 1 || height > kMaxSide)
    throw std::invalid_argument("frame header: out of range");
  return {static_cast<int>(clip), static_cast<int>(frame), static_cast<int>(width), static_cast<int>(height)};
}

std::size_t WriteFramePayload(plinth::filesupport::OByteStream& stream, const FrameId& id,
                              const std::uint32_t* pixels) {
  unsigned char record[kFrameRecordBytes];
  FillRecord(id, record);
  // Only the first 24 bytes are hashed, and the hash goes after them, so it never covers itself.
  PutLE<std::uint64_t>(record + kHashedRecordBytes, PayloadHash(record, pixels, id.PixelBytes()));
  stream.WriteBlock(record, sizeof record);
  stream.WriteBlock(pixels, static_cast<std::uint32_t>(id.PixelBytes()));
  return sizeof record + id.PixelBytes();
}

std::vector<std::uint32_t> ReadFramePayload(plinth::filesupport::IByteStream& stream, const FrameId& id) {
  unsigned char record[kFrameRecordBytes];
  stream.ReadExactly(record, sizeof record);
  unsigned char expected[kFrameRecordBytes];
  FillRecord(id, expected);
  // The record must match before any pixel is read, so the file of another frame or size is
  // refused before memory is allocated for its pixels.
  if (std::memcmp(record, expected, kHashedRecordBytes) != 0)
    throw FrameReadBackWrong("cache file of another frame, or of another format");
  // The pixel count comes from id, not from the file.
  std::vector<std::uint32_t> pixels(id.PixelCount());
  stream.ReadExactly(pixels.data(), static_cast<std::uint32_t>(id.PixelBytes()));
  // The hash is recomputed over the record and pixels as read, so a change to any hashed byte
  // shows as a mismatch with the stored hash.
  if (PayloadHash(record, pixels.data(), id.PixelBytes()) !=
      GetLE<std::uint64_t>(record + kHashedRecordBytes))
    throw FrameReadBackWrong("frame read back with a wrong hash");
  return pixels;
}

}  // namespace rkdemo
