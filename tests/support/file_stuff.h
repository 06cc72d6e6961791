// A disk-cacheable test item: its payload goes to a real cache file (Write)
// and comes back from one (Read), which can fail on demand. Its header
// carries the payload size, so the factory can rebuild it from a file name.
#pragma once

#include <atomic>
#include <boost/make_shared.hpp>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "plinth/text.h"
#include "support/temp_dir.h"
#include "support/test_stuff.h"

namespace rktest {

// 0, 1, 2, ... as bytes (mixed with `seed`), `n` of them.
inline std::vector<unsigned char> CountingBytes(std::size_t n, unsigned seed = 0) {
  std::vector<unsigned char> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(i * 7 + 3 + seed * 13);
  return out;
}

class FileStuff : public TestStuff {
 public:
  enum class Failure { kNone, kIoError, kIntCode };
  static constexpr const char* kMatchName = "file";

  // With inMemory, the payload (CountingBytes(size, seed)) is in memory.
  static boost::intrusive_ptr<FileStuff> Make(std::uint32_t size, std::shared_ptr<Journal> journal = nullptr,
                                              std::string name = "item", bool inMemory = false,
                                              unsigned seed = 0) {
    return new FileStuff(size, std::move(journal), std::move(name), inMemory, seed);
  }
  // The factory the scan uses: an empty on-disk item of the size the header names.
  static boost::intrusive_ptr<RK_Stuff> FromHeader(const RK_HeaderBytes& header) {
    std::uint32_t size = 0;
    if (header.size() < sizeof size) throw std::invalid_argument("FileStuff: header too short");
    std::memcpy(&size, header.data(), sizeof size);
    return Make(size);
  }

  void SetReadFailure(Failure f) { failure_.store(f); }
  void SetHeaderExtra(std::vector<unsigned char> extra) { headerExtra_ = std::move(extra); }
  const std::vector<unsigned char>& Payload() const { return payload_; }
  // Run as Write and Read start (while the file is open), if set.
  std::function<void()> beforeWrite, beforeRead;
  void SetPayload(std::vector<unsigned char> bytes) { payload_ = std::move(bytes); }

  const char* GetSubclassMatchname() const override { return kMatchName; }
  void GetHeader(RK_HeaderBytes& header) const override {
    header.resize(sizeof size_);
    std::memcpy(header.data(), &size_, sizeof size_);
    header.insert(header.end(), headerExtra_.begin(), headerExtra_.end());
  }
  void Write(plinth::filesupport::OByteStream& stream) const override {
    Note("Write");
    if (beforeWrite) beforeWrite();
    stream.WriteBlock(payload_.data(), static_cast<std::uint32_t>(payload_.size()));
  }
  void Read(plinth::filesupport::IByteStream& stream) override {
    Note("Read");
    if (beforeRead) beforeRead();
    switch (failure_.load()) {
      case Failure::kIoError:
        throw plinth::filesupport::io_error(u"payload", 5, "payload unreadable");
      case Failure::kIntCode:
        throw 77;
      case Failure::kNone:
        break;
    }
    std::vector<unsigned char> bytes(GetSizeInBytes());
    stream.ReadExactly(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    payload_ = std::move(bytes);
    SetInMemory(true);
  }

 protected:
  FileStuff(std::uint32_t size, std::shared_ptr<Journal> journal, std::string name, bool inMemory,
            unsigned seed)
      : TestStuff(size, inMemory, /*trackMemory=*/false, std::move(journal), std::move(name)) {
    SetCanDiskCache(true);
    if (inMemory) payload_ = CountingBytes(size, seed);
  }
  ~FileStuff() override = default;

 private:
  std::atomic<Failure> failure_{Failure::kNone};
  std::vector<unsigned char> headerExtra_;
  std::vector<unsigned char> payload_;
};

// Writes `bytes` to a new file `name` in `dir`, ready to be an item's cache file.
inline boost::shared_ptr<plinth::filesupport::File> WriteFile(const TempDir& dir, const std::string& name,
                                                              const std::vector<unsigned char>& bytes) {
  const std::string path = dir.Path() + "/" + name;
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return boost::make_shared<plinth::filesupport::File>(plinth::utility::UTF8to16(path));
}

}  // namespace rktest
