// Fills a disk cache folder through the module, as a host does: COUNT items
// of match name NAME with PAYLOAD bytes each, written one after another, so
// that the first one written is the least recently used. Also what the
// test script asks of the system it runs on: a link to a folder (a symbolic
// link, else a junction; exit status 3 where neither can be made), and a
// path as the platform spells it.
// usage: rkcache_test_fill ROOT HOST-VERSION APP-VERSION NAME COUNT PAYLOAD
//        rkcache_test_fill --link TARGET-FOLDER AT
//        rkcache_test_fill --native PATH
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/control.h"
#include "plinth/config.h"
#include "plinth/files.h"
#include "plinth/text.h"
#include "rkcache/rkcache.h"
#include "support/system.h"

namespace {

class Blob : public RK_Stuff {
 public:
  Blob(const char* name, unsigned char index, std::uint32_t bytes)
      : name_(name), index_(index), bytes_(bytes) {}
  std::uint32_t GetSizeInBytes() override { return bytes_; }
  bool FreeMemory() override { return false; }
  bool IsInMemory() override { return true; }
  bool CanDiskCache() const override { return true; }
  const char* GetSubclassMatchname() const override { return name_; }
  void GetHeader(RK_HeaderBytes& header) const override { header.assign(3, index_); }
  void Write(plinth::filesupport::OByteStream& stream) const override {
    const std::vector<unsigned char> bytes(bytes_, index_);
    stream.WriteBlock(bytes.data(), bytes_);
  }

 private:
  const char* name_;
  const unsigned char index_;
  const std::uint32_t bytes_;
};

}  // namespace

int main(int argc, char** argv) {
  const auto native = [](const char* path) {
    return plinth::utility::UTF16to8(plinth::filesupport::Dir(plinth::utility::UTF8to16(path)).FullPath());
  };
  if (argc == 3 && std::strcmp(argv[1], "--native") == 0) {
    std::printf("%s\n", native(argv[2]).c_str());
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "--link") == 0) {
    const std::string target = native(argv[2]), at = native(argv[3]);
    if (rktest::MakeSymbolicLink(target, at, true) || rktest::MakeJunction(target, at)) return 0;
    std::printf("%s; nor a junction\n", rktest::kNoLinks);
    return 3;
  }
  if (argc != 7) return 2;  // see the usage above
  rkhost::control::SetLogSink([](const std::string&) {});
  rkhost::control::SetPreference("Additional Disk Cache Controls", "Minimum Volume Free Space (Gigabytes)",
                                 "0");
  plinth::config::SetClientInternalVersion(plinth::utility::UTF8to16(argv[2]));
  int written = 0;
  RK_Birth(false);
  {
    const boost::shared_ptr<RK_Bag> bag = RK_GlobalBag();
    bag->SetDiskCacheInfo(plinth::filesupport::Dir(plinth::utility::UTF8to16(argv[1])), 1024,
                          static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 0)));
    bag->EnableDiskCache(true);
    for (int i = 0; i < std::atoi(argv[5]); ++i) {
      // Apart in time, so that the order of use is plain from the files' times.
      if (i) std::this_thread::sleep_for(std::chrono::milliseconds(30));
      const boost::intrusive_ptr<RK_Stuff> item(
          new Blob(argv[4], static_cast<unsigned char>(i), static_cast<std::uint32_t>(std::atoi(argv[6]))));
      item->AddToBagAndSortDir(bag, {});
      item->Checkout(RK_Checkout_ReadOnly);
      item->Checkin(RK_Checkin_WriteNow | RK_Checkin_KeepLastUse, {});
      written += item->IsOnDisk() ? 1 : 0;
    }
  }
  RK_StopAllAsyncWork();
  RK_Death();
  return written == std::atoi(argv[5]) ? 0 : 1;
}
