// The disk cache scan: which files it enters, adopts, deletes and leaves
// alone; when it runs and how it renews itself; and what a restarted host's
// scan makes of damaged files.

#include <cstring>
#include <filesystem>

#include "plinth/native.h"
#include "plinthview/ui.h"
#include "support/checked_stuff.h"
#include "support/disk_fixture.h"
#include "support/file_attributes.h"
#include "support/system.h"

namespace {

namespace fs = std::filesystem;
using plinth::utility::Guid;
using plinth::utility::UTF16to8;
using rktest::CheckedStuff;
using rktest::FileStuff;

class ScanTest : public rktest::ScanningDiskTest {
 protected:
  // A cache file for an item of `size` payload bytes, as the writer names
  // it; returns its path relative to the machine folder.
  std::string Plant(const Guid& guid, std::uint32_t size, std::uint32_t version = kVersion,
                    const plinth::ustring& match = u"file", unsigned char extra = 0) {
    RK_HeaderBytes header(4);
    std::memcpy(header.data(), &size, 4);
    if (extra) header.push_back(extra);
    const std::string name = UTF16to8(RK_TEST_DiskCacheFileName(guid, match, version, header));
    fs::create_directories(Path(name.substr(0, 2)));
    std::ofstream(Path(name.substr(0, 2) + "/" + name), std::ios::binary) << std::string(size, 'p');
    return name.substr(0, 2) + "/" + name;
  }
  std::string Path(const std::string& relative) const {
    return rktest::Native(UTF16to8(Folder().FullPath()) + "/" + relative);
  }
  static std::vector<std::uint32_t> Delays() { return RK_TEST_BackgroundExecutor()->Snapshot().delayedMs; }
};

TEST_F(ScanTest, EntersNewFilesAsUsedWhenLastReadAndLeavesOrDeletesTheRest) {
  if (rktest::UnderWine())
    GTEST_SKIP() << "Wine 8 reports a file's modification time as its creation time: files made "
                    "to look used hours ago look created then, before the scan";
  const Guid older(1, 11), newer(1, 12);
  const std::string olderFile = Plant(older, 3000), newerFile = Plant(newer, 5000);
  fs::last_write_time(Path(olderFile), fs::file_time_type::clock::now() - std::chrono::hours(2));
  fs::last_write_time(Path(newerFile), fs::file_time_type::clock::now() - std::chrono::hours(1));
  const std::string unknown = Plant(Guid(1, 13), 10, kVersion, u"other");
  const std::string upper = "ab/x.VXCACHE", malformed = "ab/not.a.name.vxcache", notes = "ab/notes.tmp";
  fs::create_directories(Path("ab"));
  for (const std::string& f : {upper, malformed, notes}) std::ofstream(Path(f)) << "x";
  const std::string stale = Plant(Guid(1, 14), 10) + ".tmp", held = Plant(Guid(1, 15), 10) + ".tmp";
  for (const std::string& temporary : {stale, held})
    fs::rename(Path(temporary.substr(0, temporary.size() - 4)), Path(temporary));
  const auto writer = plinth::native::OpenExistingForUnbufferedWrite(plinth::utility::UTF8to16(Path(held)));
  const std::string otherVersion = Plant(Guid(1, 16), 10, kVersion + 1);
  // Newest first; the newest file is deleted after the listing, before its turn.
  const std::string vanished = Plant(Guid(1, 17), 700);
  std::vector<std::uint32_t> built;
  RK_Stuff::RegisterFactory(FileStuff::kMatchName, [&](const RK_HeaderBytes& header) {
    const auto item = FileStuff::FromHeader(header);
    built.push_back(item->GetSizeInBytes());
    if (built.back() == 700) fs::remove(Path(vanished));
    return item;
  });

  RK_GlobalSortDir()->ScanDiskCacheDir();
  rktest::CloseDescriptor(writer.fd);
  EXPECT_EQ(built, (std::vector<std::uint32_t>{700, 5000, 3000}));

  // Entered: least recently used first, each as last used when its file was.
  ASSERT_EQ(Order().size(), 2u);
  EXPECT_EQ(Order()[0]->GetGuid(), older);
  EXPECT_EQ(Order()[1]->GetGuid(), newer);
  EXPECT_EQ(Order()[0]->GetLastUseTime(),
            plinth::filesupport::File(plinth::utility::UTF8to16(Path(olderFile))).Modified());
  EXPECT_EQ(bag->GetCurrentDiskCacheSize(), 8000);
  // Deleted: the stale temporary file, another version's, a malformed name.
  // Left alone: a writer's temporary file, an upper-case extension, an
  // unknown subclass, a temporary file not named after a cache file.
  for (const std::string& gone : {stale, otherVersion, malformed})
    EXPECT_FALSE(fs::exists(Path(gone))) << gone;
  for (const std::string& kept : {held, upper, unknown, notes}) EXPECT_TRUE(fs::exists(Path(kept))) << kept;
}

TEST_F(ScanTest, AnIdenticalItemWithoutAFileAdoptsItsFileAndNoFileEverHasTwoItems) {
  auto lacking = Item("lacking", 100);
  const std::string adopted = Plant(lacking->GetGuid(), 100);
  // Not identical, though it could stand in: the file enters as its own item.
  auto standIn = Item("standIn", 100);
  standIn->SetIdentical([](const RK_Stuff*) { return false; });
  Plant(standIn->GetGuid(), 100);
  auto owning = Written("owning", 200), busy = Written("busy", 300);
  const std::int64_t charged = bag->GetCurrentDiskCacheSize();
  const std::int64_t planted = static_cast<std::int64_t>(fs::file_size(Path(adopted)));
  const std::string spare = Plant(owning->GetGuid(), 200, kVersion, u"file", 9);  // another header
  RK_ScCheckout writing(busy.get(), 0);  // out of the directory, not its file

  RK_GlobalSortDir()->ScanDiskCacheDir();
  EXPECT_EQ(UTF16to8(lacking->GetDiskCacheFile().FullPath()), Path(adopted));
  EXPECT_FALSE(standIn->IsOnDisk());
  EXPECT_NE(UTF16to8(owning->GetDiskCacheFile().FullPath()), Path(spare));
  EXPECT_TRUE(fs::exists(Path(spare)));
  EXPECT_EQ(bag->GetCurrentDiskCacheSize(), charged + 2 * planted);
  EXPECT_EQ(Order().size(), 4u);  // standIn gave way to its file's item
  writing.Checkin(RK_Checkin_KeepLastUse, {});

  // Removed by the host, an item leaves its file on disk, un-charged; the
  // next scan enters it again as an on-disk item, however old it is.
  RK_TEST_SetScanTimeSlack(0);
  const std::int64_t before = bag->GetCurrentDiskCacheSize();
  lacking->RemoveFromBagAndSortDir();
  EXPECT_FALSE(lacking->IsOnDisk());
  EXPECT_EQ(bag->GetCurrentDiskCacheSize(), before - planted);
  RK_GlobalSortDir()->ScanDiskCacheDir();
  EXPECT_EQ(bag->GetCurrentDiskCacheSize(), before);
  // Where it enters depends on its file's time beside the others'; that it
  // enters, holding that file (and no other item it), does not.
  EXPECT_EQ(rktest::HeldFiles(*bag, UTF16to8(Folder().FullPath())).count(rktest::Native(adopted)), 1u);
}

TEST_F(ScanTest, RunsOnlyWhenItMayAndKeepsOneChainOfRescansThatEndsWithItsDirectory) {
  const std::string file = Plant(Guid(2, 1), 10);
  // In the background, or while a purge holds writes: no scan, one chain.
  plinthview::ui::UI_NodeManager::Get(false)->SetApplicationFrontmost(false);
  for (int i = 0; i < 3; ++i) RK_GlobalSortDir()->ScanDiskCacheDir();
  plinthview::ui::UI_NodeManager::Get(false)->SetApplicationFrontmost(true);
  RK_TEST_SetWritesSuspended(true);
  RK_GlobalSortDir()->ScanDiskCacheDir();
  RK_TEST_SetWritesSuspended(false);
  EXPECT_TRUE(Order().empty());
  EXPECT_EQ(Delays(), std::vector<std::uint32_t>{60000});

  // The chain's next run scans.
  RK_TEST_BackgroundExecutor()->ExpediteDelayed();
  Drain();
  EXPECT_EQ(Order().size(), 1u);
  EXPECT_EQ(Delays(), std::vector<std::uint32_t>{60000});

  // A file created before a scan began is not entered by later ones, even
  // if that scan could not enter it (no factory knew it yet). (Without the
  // allowance for file systems' coarse times, which would look again.)
  RK_TEST_SetScanTimeSlack(0);
  const std::string later = Plant(Guid(2, 2), 10, kVersion, u"later");
  RK_GlobalSortDir()->ScanDiskCacheDir();
  RK_Stuff::RegisterFactory("later", &FileStuff::FromHeader);
  RK_GlobalSortDir()->ScanDiskCacheDir();
  EXPECT_EQ(Order().size(), 1u);
  EXPECT_TRUE(fs::exists(Path(later)));

  // A directory destroyed before the executors stop gets no scan.
  bag.reset();
  dir.reset();
  RK_Death();
  RK_TEST_BackgroundExecutor()->ExpediteDelayed();
  RK_TEST_BackgroundExecutor()->WaitUntilIdle();
  EXPECT_TRUE(Delays().empty());
  RK_Birth(false);
}

TEST_F(ScanTest, BornToScanOnceInTheBackgroundItFindsDamagedFilesToBeMissesThatGoNeverBadPayloads) {
  if (!rktest::AttributesSupported(root.Path()))
    GTEST_SKIP() << "the damage rows need the checksum attribute (Wine: no alternate data streams)";
  // (Renamed to another version or a malformed name, a file goes at any scan: the first test.)
  enum Outcome { kHit, kMiss };
  const Guid stranger(7, 99);
  const std::string strangersName =
      UTF16to8(RK_TEST_DiskCacheFileName(stranger, u"checked", kVersion, {0xB8, 0x0B, 0, 0, 0, 0, 0, 0}));
  const auto rename = [](fs::path& p, const std::string& to) {
    fs::rename(p, p.parent_path() / to);
    p.replace_filename(to);
  };
  const auto overwrite = [](const fs::path& p, std::streamoff at, const std::string& bytes) {
    std::fstream(p, std::ios::in | std::ios::out | std::ios::binary).seekp(at) << bytes;
  };
  const auto unsum = [](const fs::path& p) {
    ASSERT_TRUE(rktest::RemoveAttribute(p.u8string(), "user.rkcache.xxh3"));
  };
  const std::vector<std::tuple<const char*, std::function<void(fs::path&)>, Outcome>> rows = {
      {"truncated", [](fs::path& p) { fs::resize_file(p, 1000); }, kMiss},
      {"empty", [](fs::path& p) { fs::resize_file(p, 0); }, kMiss},
      {"a byte flipped", [&](fs::path& p) { overwrite(p, 1500, "\x5a"); }, kMiss},
      {"renamed to another GUID", [&](fs::path& p) { rename(p, strangersName); }, kMiss},
      // The file's checksum covers its padding; a file without one is read as the item reads it.
      {"without its padding", [](fs::path& p) { fs::resize_file(p, 3000); }, kMiss},
      {"without padding or checksum", [&](fs::path& p) { unsum(p), fs::resize_file(p, 3000); }, kHit},
      {"junk in padding, no checksum", [&](fs::path& p) { unsum(p), overwrite(p, 3000, "\xab\xab"); }, kHit},
  };
  std::vector<fs::path> paths;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    auto item = Enter(CheckedStuff::Make(Guid(7, r), 3000, 0, 1));
    WriteNow(*item);
    ASSERT_TRUE(item->IsOnDisk());
    paths.emplace_back(UTF16to8(item->GetDiskCacheFile().FullPath()));
    std::get<1>(rows[r])(paths.back());
  }
  // Stopped and born again to scan once, it scans even in the background,
  // and schedules nothing.
  plinthview::ui::UI_NodeManager::Get(false)->SetApplicationFrontmost(false);
  ModuleTest::TearDown();
  RK_Birth(true);
  bag = RK_GlobalBag();
  dir = RK_GlobalSortDir();
  RK_Stuff::RegisterFactory(CheckedStuff::kMatchName, &CheckedStuff::FromHeader);
  bag->SetDiskCacheInfo(root.AsDir(), 64, kVersion);
  bag->EnableDiskCache(true);
  dir->ScanDiskCacheDir();
  EXPECT_TRUE(Delays().empty());
  std::int64_t kept = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto& [what, damage, outcome] = rows[r];
    EXPECT_TRUE(fs::exists(paths[r])) << what;  // the scan leaves them all
    auto request = CheckedStuff::Make(r == 3 ? stranger : Guid(7, r), 3000, 0, 0, false);
    RK_ScCheckout receipt;
    EXPECT_EQ(receipt.FindAndCheckout(request.get(), RK_Checkout_ReadOnly) == RK_CheckoutResult_CheckedOut,
              outcome == kHit)
        << what;
    if (outcome == kHit && receipt.DidCheckout()) {
      EXPECT_TRUE(static_cast<CheckedStuff*>(receipt.GetStuff())->Valid()) << what;
      kept += static_cast<std::int64_t>(fs::file_size(paths[r]));
    }
    EXPECT_EQ(fs::exists(paths[r]), outcome == kHit) << what;
  }
  // Damaged payloads caught by the item's own check; damaged padding, by the file's checksum.
  EXPECT_EQ(CheckedStuff::badReads.load(), 4);
  EXPECT_EQ(bag->GetCurrentDiskCacheSize(), kept);
  EXPECT_TRUE(rkhost::control::Snapshot().errorReports.empty());
}

}  // namespace
