// Where the disk cache lives and how large it may grow: the folder tree,
// the failures of configuring it (reported on the main thread only), the
// preferences, the free-space policy and the shrink step.
#include <filesystem>

#include "plinth/config.h"
#include "plinth/native.h"
#include "support/disk_fixture.h"
#include "support/system.h"

namespace {

using plinth::utility::UTF16to8;
using rktest::ThrownCode;

constexpr std::int64_t kGiB = std::int64_t(1) << 30;
const char kNonexistent[] =
    "Disk Cache folder doesn't exist (or isn't a directory), so it will be reset to the system temporary "
    "directory. Please check your settings in Media and Disk Cache Preferences.";
const char kCantWrite[] =
    "Unable to write to Disk Cache folder, so disk caching will be disabled. Please check your settings in "
    "Media and Disk Cache Preferences.";

class LayoutTest : public rktest::DiskTest {
 protected:
  static void Prefer(const char* name, const char* value) {
    rkhost::control::SetPreference("Additional Disk Cache Controls", name, value);
  }
};

TEST_F(LayoutTest, BuildsTheFolderTreeWithCleanedNamesAndReadsThePreferences) {
  EXPECT_EQ(UTF16to8(Folder().FullPath()),
            rktest::Native(root.Path() + "/Orvane/Vexilla/1.0/Disk Cache - test-host.noindex"));
  EXPECT_EQ(RK_DiskCacheFolderFor(root.AsDir(), u"1.0"), Folder());  // as tools find it
  const auto preferences = [] {  // the free-space floor, proclivity multiplier and speed-average cap
    return std::make_tuple(RK_TEST_MinVolumeFreeSpace(), RK_TEST_ProclivityMultiplier(),
                           RK_TEST_SpeedAverageCap());
  };
  EXPECT_EQ(preferences(), std::make_tuple(10 * kGiB, 1.0, 2147483648.0));

  plinth::config::SetClientInternalVersion(u"7.2 (x64)");
  Prefer("Minimum Volume Free Space (Gigabytes)", "3");
  Prefer("Proclivity Multiplier 2", "2.5");
  Prefer("Dont Include Speeds Above This In Average (bytes/sec) 2", "1e9");
  // Windows also cleans a device name (alone or before a dot) and trailing dots and spaces.
  const bool w = rktest::kWindows;
  for (const auto& [machine, folder] : std::vector<std::pair<std::string, std::string>>{
           {"WS/07:a*b", "Disk Cache - WS-07-a-b.noindex"},
           {"", "Disk Cache - This Computer.noindex"},
           {"con", w ? "Disk Cache - co-.noindex" : "Disk Cache - con.noindex"},
           {"LPT1.lan", w ? "Disk Cache - LPT-.lan.noindex" : "Disk Cache - LPT1.lan.noindex"},
           {"ws-07. ", w ? "Disk Cache - ws-07--.noindex" : "Disk Cache - ws-07. .noindex"}}) {
    rkhost::control::SetComputerName(machine);
    bag->SetDiskCacheInfo(root.AsDir(), 64, 0x80000001u);
    EXPECT_EQ(UTF16to8(Folder().FullPath()),
              rktest::Native(root.Path() + "/Orvane/Vexilla/7.2 (x64)/" + folder));
    EXPECT_TRUE(Folder().Exists());
  }
  EXPECT_EQ(bag->GetAppVersion(), 1u);
  for (const int major : {0, 1, 7, 8, 99, 127})
    EXPECT_EQ(RK_MajorOfAppVersion(RK_AppVersionWithMajor(major)), major);
  EXPECT_EQ(preferences(), std::make_tuple(3 * kGiB, 2.5, 1e9));
  plinth::config::SetClientInternalVersion(u"1.0");
}

TEST_F(LayoutTest, FailuresReportOnTheMainThreadOnlyAndChangeNothingButTheVersion) {
  const plinth::filesupport::Dir before = Folder();
  rktest::TempDir blocked;  // its product folder is a file
  std::ofstream(blocked.Path() + "/Orvane") << "x";
  rktest::TempDir machineBlocked;  // its machine folder is a file
  std::filesystem::create_directories(machineBlocked.Path() + "/Orvane/Vexilla/1.0");
  std::ofstream(machineBlocked.Path() + "/Orvane/Vexilla/1.0/Disk Cache - test-host.noindex") << "x";
  // The root, the computer name's status, the code thrown, the report on the main thread.
  for (const auto& [path, nameStatus, thrown, report] :
       std::vector<std::tuple<std::string, int, int, const char*>>{
           {root.Path() + "/missing", 0, 0x3A07, kNonexistent},
           {blocked.Path(), 0, 0x3A07, kCantWrite},
           {machineBlocked.Path(), 0, 0x3A07, kCantWrite},
           {root.Path(), 0x4B99, 0x4B99, nullptr}}) {
    rkhost::control::FailComputerName(nameStatus);
    for (const bool main : {true, false}) {
      rkhost::control::ClearCaptured();
      int code = -1;
      const std::uint32_t version = main ? 5 : 6;
      const auto call = [&, &path = path] {
        code = ThrownCode([&] {
          bag->SetDiskCacheInfo(plinth::filesupport::Dir(plinth::utility::UTF8to16(path)), 1, version);
        });
      };
      main ? call() : rktest::OnThread(true, call);
      EXPECT_EQ(code, thrown) << path;
      EXPECT_EQ(rktest::ReportDetails(8),
                (main && report ? std::vector<std::string>{report} : std::vector<std::string>{}));
      EXPECT_EQ(bag->GetAppVersion(), version);
      EXPECT_EQ(Folder(), before);
    }
  }
  rkhost::control::FailComputerName(0);

  // A failing preference read: folder and limit are applied, the settings
  // read before it are stored, the status is thrown unreported.
  Prefer("Minimum Volume Free Space (Gigabytes)", "4");
  Prefer("Proclivity Multiplier 2", "lots");
  rktest::TempDir other;
  EXPECT_EQ(ThrownCode([&] { bag->SetDiskCacheInfo(other.AsDir(), 1, 7); }), ST_ErrBadValue);
  EXPECT_EQ(UTF16to8(Folder().FullPath()).rfind(other.Path(), 0), 0u);
  EXPECT_EQ(RK_TEST_MinVolumeFreeSpace(), 4 * kGiB);
  EXPECT_TRUE(rktest::ReportDetails(8).empty());
}

TEST_F(LayoutTest, RoomIsUnderTheLimitAboveTheVolumeFloorAndMadeFromLeastRecentlyUsedFiles) {
  // A 10 GiB limit and the 10 GiB floor: with 12 GiB free the volume leaves
  // 2; with 40 the limit's 10; at or over the limit, zero or less.
  bag->SetDiskCacheInfo(root.AsDir(), 10 * 1024, kVersion);
  for (const auto& [free, size, room, limited] :
       std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t, bool>>{
           {12 * kGiB, 0, 2 * kGiB, true},
           {40 * kGiB, 0, 10 * kGiB, false},
           {40 * kGiB, 11 * kGiB, -kGiB, false}}) {
    SetFree(free);
    RK_TEST_Access::SetDiskCacheSize(*bag, size);
    EXPECT_EQ(RK_TEST_Access::GetCurFreeSpace(*bag), room);
    EXPECT_EQ(bag->IsDiskCacheLimitedDueToDriveSpace(), limited);
  }
  RK_TEST_Access::SetDiskCacheSize(*bag, 0);

  const std::vector items = {Written("a", 100), Written("b", 100), Written("c", 100), Written("d", 100)};
  const std::int64_t file = bag->GetCurrentDiskCacheSize() / 4;
  ASSERT_EQ(items[1]->Checkout(RK_Checkout_ReadOnly), RK_CheckoutResult_CheckedOut);
  // What making room may delete, as tools see it: least recently used
  // first, a checked-out item's never.
  const auto entry = [&](int i) {
    return std::pair{items[i]->GetDiskCacheFile(), items[i]->GetLastUseTime()};
  };
  EXPECT_EQ(bag->GetDeletableCacheFiles(), (std::vector{entry(0), entry(2), entry(3)}));

  // Room for one more file within a limit of four: the oldest goes, though
  // a wall clock set back since its use stamped it later than the others;
  // then the walk stops at c, the item room is made for.
  bag->SetDiskCacheInfo(root.AsDir(), static_cast<std::uint32_t>(4 * file >> 20) + 1, kVersion);
  RK_TEST_Access::SetLastUseTime(*items[0], items[3]->GetLastUseTime() + boost::posix_time::hours(1));
  const std::int64_t limitRoom = RK_TEST_Access::GetCurFreeSpace(*bag);
  EXPECT_TRUE(RK_TEST_Access::EnsureDiskSpace(*bag, limitRoom + file, items[2].get()));
  EXPECT_FALSE(items[0]->IsOnDisk());
  EXPECT_FALSE(RK_TEST_Access::EnsureDiskSpace(*bag, limitRoom + 3 * file, items[2].get()));
  EXPECT_TRUE(items[1]->IsOnDisk() && items[2]->IsOnDisk() && items[3]->IsOnDisk());
  // Shrinking the limit to nothing deletes every file but the checked-out one's.
  bag->SetDiskCacheInfo(root.AsDir(), 0, kVersion);
  EXPECT_EQ(Files().size(), 1u);
  EXPECT_TRUE(items[1]->IsOnDisk());
  EXPECT_EQ(bag->GetCurrentDiskCacheSize(), file);
  items[1]->Checkin(0, {});

  // A temporary file is held only while written.
  const plinth::filesupport::File temporary(Folder(), u"x.vxcache.tmp");
  const auto writer = plinth::native::CreateForUnbufferedWrite(temporary.FullPath());
  EXPECT_TRUE(RK_IsTemporaryFileHeld(temporary));
  rktest::CloseDescriptor(writer.fd);
  EXPECT_FALSE(RK_IsTemporaryFileHeld(temporary));
  // A volume that cannot be asked makes no room.
  plinth::control::FailOperation(plinth::control::Operation::kFreeSpace, EIO);
  EXPECT_THROW(bag->IsDiskCacheLimitedDueToDriveSpace(), plinth::filesupport::io_error);
}

}  // namespace
