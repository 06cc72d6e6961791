// A disk-cacheable item whose payload proves itself: it starts with the
// item's GUID and generation and ends with a checksum of everything before,
// so a read-back of damaged, foreign or half-written bytes is caught by the
// item, as a real subclass would catch it. Its header names its size and
// (as FileStuff's extra bytes) its generation; requests match only items of
// their own generation.
#pragma once

#include <xxhash.h>

#include <atomic>
#include <cstring>

#include "support/file_stuff.h"

namespace rktest {

class CheckedStuff : public FileStuff {
 public:
  static constexpr const char* kMatchName = "checked";
  static constexpr std::uint32_t kMinSize = 32;  // GUID, generation, variant, checksum
  // Read-backs whose bytes were short or failed the check, process-wide.
  static inline std::atomic<int> badReads{0};

  // The payload of `size` bytes for guid and generation; `variant` changes
  // the bytes in between (and so the checksum) without changing the identity.
  static std::vector<unsigned char> Bytes(const plinth::utility::Guid& guid, std::uint32_t size,
                                          std::uint32_t generation, std::uint32_t variant) {
    std::vector<unsigned char> out = CountingBytes(size, variant * 31 + generation);
    const auto id = guid.GuidToBytes();
    std::memcpy(out.data(), id.data(), 16);
    std::memcpy(out.data() + 16, &generation, 4);
    std::memcpy(out.data() + 20, &variant, 4);
    const std::uint64_t sum = Checksum(out.data(), size - 8);
    std::memcpy(out.data() + size - 8, &sum, 8);
    return out;
  }
  // In memory (REQUIRES: size >= kMinSize), or empty as the scan builds it.
  static boost::intrusive_ptr<CheckedStuff> Make(const plinth::utility::Guid& guid, std::uint32_t size,
                                                 std::uint32_t generation, std::uint32_t variant,
                                                 bool inMemory = true) {
    boost::intrusive_ptr<CheckedStuff> item(new CheckedStuff(size, generation, inMemory));
    item->SetGuid(guid);
    if (inMemory) item->SetPayload(Bytes(guid, size, generation, variant));
    return item;
  }
  static boost::intrusive_ptr<RK_Stuff> FromHeader(const RK_HeaderBytes& header) {
    std::uint32_t fields[2];
    if (header.size() != sizeof fields) throw std::invalid_argument("CheckedStuff: bad header");
    std::memcpy(fields, header.data(), sizeof fields);
    if (fields[0] < kMinSize) throw std::invalid_argument("CheckedStuff: too small");
    return new CheckedStuff(fields[0], fields[1], false);
  }
  static std::uint64_t Checksum(const unsigned char* p, std::size_t n) { return XXH3_64bits(p, n); }
  bool Valid() const {
    const std::vector<unsigned char>& p = Payload();
    if (p.size() != size_ || p.size() < kMinSize) return false;
    std::uint32_t generation = 0;
    std::uint64_t sum = 0;
    std::memcpy(&generation, p.data() + 16, 4);
    std::memcpy(&sum, p.data() + p.size() - 8, 8);
    const auto id = GetGuid().GuidToBytes();
    return std::memcmp(p.data(), id.data(), 16) == 0 && generation == generation_ &&
           sum == Checksum(p.data(), p.size() - 8);
  }

  const char* GetSubclassMatchname() const override { return kMatchName; }
  bool IdenticalRequest(const RK_Stuff* request) const override {
    return static_cast<const CheckedStuff*>(request)->generation_ == generation_;
  }
  bool CanSatisfyRequest(const RK_Stuff* request) const override { return IdenticalRequest(request); }
  void Read(plinth::filesupport::IByteStream& stream) override {
    try {
      FileStuff::Read(stream);
    } catch (const plinth::filesupport::io_error& e) {
      if (e.Code() == 0) badReads.fetch_add(1);  // the file ended early
      throw;
    }
    if (!Valid()) {
      badReads.fetch_add(1);
      SetInMemory(false);
      throw plinth::filesupport::io_error(u"payload", EIO, "payload fails its check");
    }
  }

 private:
  CheckedStuff(std::uint32_t size, std::uint32_t generation, bool inMemory)
      : FileStuff(size, nullptr, "checked", inMemory, 0), generation_(generation) {
    std::vector<unsigned char> extra(4);
    std::memcpy(extra.data(), &generation, 4);
    SetHeaderExtra(extra);
  }

  const std::uint32_t generation_;
};

}  // namespace rktest
