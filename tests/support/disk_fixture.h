// The module with its disk cache on: a machine folder below a temporary
// root, a free-space figure the test controls, and helpers to write items
// and list what is on disk.
#pragma once

#include <map>
#include <string>

#include "plinth/control.h"
#include "rkcache/testing.h"
#include "support/file_stuff.h"
#include "support/module_fixture.h"

namespace rktest {

// Every regular file below `top`, by path relative to it, with its size.
std::map<std::string, std::uint64_t> FilesBelow(const std::string& top);
// At a quiet point: the files the items of `bag` hold, by path relative to
// `top`, with their sizes. Checks that each exists and is held by one item
// alone, and that the bag's disk total (the figure a user sees) is exactly
// their bytes.
std::map<std::string, std::uint64_t> HeldFiles(const RK_Bag& bag, const std::string& top);

class DiskTest : public ModuleTest {
 public:
  // Lets writes that a read paused go on (on the host's test clock, which
  // the fixture uses) and returns once no background job runs.
  static void Drain();
  // Writes the item on this thread (a read-only check-out checked in with
  // the write-now flag).
  static void WriteNow(RK_Stuff& item);

 protected:
  static constexpr std::uint32_t kVersion = 0x1A2B3C;
  static constexpr std::uint64_t kPlentyFree = std::uint64_t(1) << 40;

  void SetUp() override;
  void TearDown() override;

  plinth::filesupport::Dir Folder() const { return bag->GetDiskCacheDirSpec(); }
  // Every file below the machine folder SetUp configured.
  std::map<std::string, std::uint64_t> Files() const {
    return FilesBelow(plinth::utility::UTF16to8(machineFolder.FullPath()));
  }
  // A disk-cacheable item in memory, entered into the cache (no write yet).
  boost::intrusive_ptr<FileStuff> Item(const std::string& name, std::uint32_t size, unsigned seed = 0) {
    return Enter(FileStuff::Make(size, journal, name, true, seed));
  }
  // Item, written by WriteNow.
  boost::intrusive_ptr<FileStuff> Written(const std::string& name, std::uint32_t size, unsigned seed = 0) {
    const auto item = Item(name, size, seed);
    WriteNow(*item);
    return item;
  }
  // The name the writer gives a FileStuff's cache file.
  static std::string FileName(const FileStuff& item) {
    RK_HeaderBytes header;
    item.GetHeader(header);
    return plinth::utility::UTF16to8(RK_TEST_DiskCacheFileName(item.GetGuid(), u"file", kVersion, header));
  }
  void SetFree(std::uint64_t bytes) { plinth::control::SetVolumeFreeSpace(root.UPath(), bytes); }

  TempDir root;
  plinth::filesupport::Dir machineFolder;  // as SetUp configured it
};

// A frontmost application that reads FileStuff's files back, after its
// start-up scan: where the scan's tests start.
class ScanningDiskTest : public DiskTest {
 protected:
  void SetUp() override;
};

}  // namespace rktest
