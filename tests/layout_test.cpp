// Where the disk cache lives and how large it may grow: the folder tree,
// the failures of configuring it (reported on the main thread only), the
// preferences, the free-space policy and the shrink step.
#include <unistd.h>

#include <filesystem>

#include "plinth/config.h"
#include "plinth/native.h"
#include "support/disk_fixture.h"

namespace {

namespace fs = std::filesystem;
using boost::posix_time::ptime;
using plinth::utility::UTF16to8;
using rktest::ThrownCode;

constexpr std::int64_t kGiB = std::int64_t(1) << 30;
const char kNonexistent[] =
    "Disk Cache folder doesn't exist (or isn't a directory), so it will be reset to the system temporary "
    "directory. Please check your settings in Media and Disk Cache Preferences.";
const char kCantWrite[] =
    "Unable to write to Disk Cache folder, so disk caching will be disabled. Please check your settings in "
    "Media "
    "and Disk Cache Preferences.";

class LayoutTest : public rktest::DiskTest {
 protected:
  // The folder reports made so far: each with group 0x3A0000 and number 8.
  static std::vector<std::string> FolderReports() {
    std::vector<std::string> out;
    for (const auto& r : rkhost::control::Snapshot().errorReports) {
      EXPECT_EQ(r.group, 0x3A0000);
      EXPECT_EQ(r.number, 8);
      out.push_back(r.detail);
    }
    return out;
  }
};

TEST_F(LayoutTest, BuildsTheFolderTreeWithCleanedNamesAndReadsThePreferences) {
  EXPECT_EQ(UTF16to8(Folder().FullPath()),
            root.Path() + "/Orvane/Vexilla/1.0/Disk Cache - test-host.noindex");
  EXPECT_EQ(RK_TEST_MinVolumeFreeSpace(), 10 * kGiB);
  EXPECT_EQ(RK_TEST_ProclivityMultiplier(), 1.0);
  EXPECT_EQ(RK_TEST_SpeedAverageCap(), 2147483648.0);

  plinth::config::SetClientInternalVersion(u"7.2 (x64)");
  rkhost::control::SetPreference("Additional Disk Cache Controls", "Minimum Volume Free Space (Gigabytes)",
                                 "3");
  rkhost::control::SetPreference("Additional Disk Cache Controls", "Proclivity Multiplier 2", "2.5");
  rkhost::control::SetPreference("Additional Disk Cache Controls",
                                 "Dont Include Speeds Above This In Average (bytes/sec) 2", "1e9");
  for (const auto& [machine, folder] : std::vector<std::pair<std::string, std::string>>{
           {"WS/07:a*b", "Disk Cache - WS-07-a-b.noindex"}, {"", "Disk Cache - This Computer.noindex"}}) {
    rkhost::control::SetComputerName(machine);
    bag->SetDiskCacheInfo(root.AsDir(), 64, 0x80000001u);
    EXPECT_EQ(UTF16to8(Folder().FullPath()), root.Path() + "/Orvane/Vexilla/7.2 (x64)/" + folder);
    EXPECT_TRUE(Folder().Exists());
  }
  EXPECT_EQ(bag->GetAppVersion(), 1u);
  EXPECT_EQ(RK_TEST_MinVolumeFreeSpace(), 3 * kGiB);
  EXPECT_EQ(RK_TEST_ProclivityMultiplier(), 2.5);
  EXPECT_EQ(RK_TEST_SpeedAverageCap(), 1e9);
  plinth::config::SetClientInternalVersion(u"1.0");
}

TEST_F(LayoutTest, FailuresReportOnTheMainThreadOnlyAndChangeNothingButTheVersion) {
  const plinth::filesupport::Dir before = Folder();
  rktest::TempDir blocked;  // its product folder is a file
  std::ofstream(blocked.Path() + "/Orvane") << "x";
  rktest::TempDir machineBlocked;  // its machine folder is a file
  fs::create_directories(machineBlocked.Path() + "/Orvane/Vexilla/1.0");
  std::ofstream(machineBlocked.Path() + "/Orvane/Vexilla/1.0/Disk Cache - test-host.noindex") << "x";
  struct Row {
    std::string root;
    int nameStatus;
    int code;
    const char* report;  // on the main thread; nullptr: none
  };
  for (const Row& row : std::vector<Row>{{root.Path() + "/missing", 0, 0x3A07, kNonexistent},
                                         {blocked.Path(), 0, 0x3A07, kCantWrite},
                                         {machineBlocked.Path(), 0, 0x3A07, kCantWrite},
                                         {root.Path(), 0x4B99, 0x4B99, nullptr}}) {
    rkhost::control::FailComputerName(row.nameStatus);
    for (const bool main : {true, false}) {
      rkhost::control::ClearCaptured();
      int code = -1;
      const std::uint32_t version = main ? 5 : 6;
      const auto call = [&] {
        code = ThrownCode([&] {
          bag->SetDiskCacheInfo(plinth::filesupport::Dir(plinth::utility::UTF8to16(row.root)), 1, version);
        });
      };
      if (main) {
        call();
      } else {
        rktest::OnThread(true, call);
      }
      EXPECT_EQ(code, row.code) << row.root;
      EXPECT_EQ(FolderReports(),
                (main && row.report ? std::vector<std::string>{row.report} : std::vector<std::string>{}));
      EXPECT_EQ(bag->GetAppVersion(), version);
      EXPECT_EQ(Folder(), before);
    }
  }
  rkhost::control::FailComputerName(0);

  // A failing preference read: folder and limit are applied, the settings
  // read before it are stored, the status is thrown unreported.
  rkhost::control::SetPreference("Additional Disk Cache Controls", "Minimum Volume Free Space (Gigabytes)",
                                 "4");
  rkhost::control::SetPreference("Additional Disk Cache Controls", "Proclivity Multiplier 2", "lots");
  rktest::TempDir other;
  EXPECT_EQ(ThrownCode([&] { bag->SetDiskCacheInfo(other.AsDir(), 1, 7); }), ST_ErrBadValue);
  EXPECT_EQ(UTF16to8(Folder().FullPath()).rfind(other.Path(), 0), 0u);
  EXPECT_EQ(RK_TEST_MinVolumeFreeSpace(), 4 * kGiB);
  EXPECT_TRUE(FolderReports().empty());
}

TEST_F(LayoutTest, FreeSpaceIsTheRoomUnderTheLimitCappedByTheVolumeAboveItsFloor) {
  // 12 GiB free, the 10 GiB floor, a cache 10 GiB below its limit: 2 GiB.
  bag->SetDiskCacheInfo(root.AsDir(), 10 * 1024, kVersion);
  SetFree(12 * kGiB);
  EXPECT_EQ(RK_TEST_Access::GetCurFreeSpace(*bag), 2 * kGiB);
  EXPECT_TRUE(bag->IsDiskCacheLimitedDueToDriveSpace());
  SetFree(40 * kGiB);
  EXPECT_EQ(RK_TEST_Access::GetCurFreeSpace(*bag), 10 * kGiB);
  EXPECT_FALSE(bag->IsDiskCacheLimitedDueToDriveSpace());
  // At or over the limit: zero or less, whatever the volume holds.
  RK_TEST_Access::SetDiskCacheSize(*bag, 11 * kGiB);
  EXPECT_EQ(RK_TEST_Access::GetCurFreeSpace(*bag), -kGiB);
  EXPECT_FALSE(bag->IsDiskCacheLimitedDueToDriveSpace());
  RK_TEST_Access::SetDiskCacheSize(*bag, 0);
  // A volume that cannot be asked makes no room.
  plinth::control::FailOperation(plinth::control::Operation::kFreeSpace, EIO);
  EXPECT_THROW(bag->IsDiskCacheLimitedDueToDriveSpace(), plinth::filesupport::io_error);
}

TEST_F(LayoutTest, MakingRoomDeletesLeastRecentlyUsedFilesButNeverCheckedOutOrNewerOnes) {
  std::vector<boost::intrusive_ptr<rktest::FileStuff>> items;
  for (const char* name : {"a", "b", "c", "d"}) {
    items.push_back(Item(name, 100));
    WriteNow(*items.back());
  }
  const std::int64_t file = bag->GetCurrentDiskCacheSize() / 4;
  ASSERT_EQ(items[1]->Checkout(RK_Checkout_ReadOnly), RK_CheckoutResult_CheckedOut);
  // Room for one more file within a limit of four: the oldest goes; then
  // a time limit at c's last use stops the walk before c.
  bag->SetDiskCacheInfo(root.AsDir(), static_cast<std::uint32_t>(4 * file >> 20) + 1, kVersion);
  const std::int64_t limitRoom = RK_TEST_Access::GetCurFreeSpace(*bag);
  EXPECT_TRUE(RK_TEST_Access::EnsureDiskSpace(*bag, limitRoom + file, items[2]->GetLastUseTime()));
  EXPECT_FALSE(items[0]->IsOnDisk());
  EXPECT_FALSE(RK_TEST_Access::EnsureDiskSpace(*bag, limitRoom + 3 * file, items[2]->GetLastUseTime()));
  EXPECT_TRUE(items[1]->IsOnDisk() && items[2]->IsOnDisk() && items[3]->IsOnDisk());

  // Shrinking the limit to nothing deletes every file but the checked-out one's.
  bag->SetDiskCacheInfo(root.AsDir(), 0, kVersion);
  EXPECT_EQ(Files().size(), 1u);
  EXPECT_TRUE(items[1]->IsOnDisk());
  EXPECT_EQ(bag->GetCurrentDiskCacheSize(), file);
  items[1]->Checkin(0, {});
}

TEST_F(LayoutTest, TheInspectionInterfaceAnswersWithTheModulesOwnLayoutAndOrder) {
  EXPECT_EQ(RK_DiskCacheFolderFor(root.AsDir(), u"1.0"), Folder());
  for (const int major : {0, 1, 7, 8, 99, 127})
    EXPECT_EQ(RK_MajorOfAppVersion(RK_AppVersionWithMajor(major)), major);
  auto older = Item("older", 10);
  auto newer = Item("newer", 10);
  auto held = Item("held", 10);
  for (auto* item : {older.get(), newer.get(), held.get()}) WriteNow(*item);
  ASSERT_EQ(held->Checkout(RK_Checkout_ReadOnly), RK_CheckoutResult_CheckedOut);
  const auto files = bag->GetDeletableCacheFiles();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].first, older->GetDiskCacheFile());
  EXPECT_EQ(files[1].second, newer->GetLastUseTime());
  held->Checkin(0, {});
  // Any version's name is read; a temporary file is held only while written.
  RK_CacheFileName parts;
  ASSERT_TRUE(RK_ReadCacheFileName(older->GetDiskCacheFile().GetName(), parts));
  parts.appVersion = 0x99;
  EXPECT_TRUE(RK_ReadCacheFileName(RK_CacheFileNameOf(parts), parts));
  EXPECT_EQ(parts.appVersion, 0x99u);
  const plinth::filesupport::File temporary(Folder(), u"x.vxcache.tmp");
  const auto writer = plinth::native::CreateForUnbufferedWrite(temporary.FullPath());
  EXPECT_TRUE(RK_IsTemporaryFileHeld(temporary));
  ::close(writer.fd);
  EXPECT_FALSE(RK_IsTemporaryFileHeld(temporary));
}

}  // namespace
