/*
 * Sets the disk-cache fixture up around ModuleTest and takes it down again, drains paused
 * background work, and lists both the files on disk and the files the bag's items hold. SetUp
 * turns the host's test clock on before ModuleTest::SetUp births the module, and only afterwards
 * points the bag's cache at the temporary root and enables it. TearDown lets the module die first,
 * then clears faults, the free-space override and the test clock.
 */
#include "support/disk_fixture.h"

#include <filesystem>

#include "plinth/text.h"
#include "plinthview/ui.h"

namespace rktest {

void DiskTest::SetUp() {
  // The test clock goes on before the module is born and goes off only after it has died, so the
  // module never sees the clock switch while it lives.
  rkhost::control::UseTestClock(true);
  ModuleTest::SetUp();
  rkhost::control::SetComputerName(std::string("test-host"));
  rkhost::control::ClearPreferences();
  SetFree(kPlentyFree);
  bag->SetDiskCacheInfo(root.AsDir(), 64, kVersion);
  bag->EnableDiskCache(true);
  // machineFolder is taken once the cache is configured and enabled, so Files() keeps listing that
  // folder even if a test later changes the bag's settings.
  machineFolder = Folder();
  rkhost::control::ClearCaptured();
}

void DiskTest::TearDown() {
  ModuleTest::TearDown();
  plinth::control::ClearFaults();
  plinth::control::SetVolumeFreeSpace(root.UPath(), std::nullopt);
  rkhost::control::UseTestClock(false);
}

void DiskTest::Drain() {
  // The clock moves 3000 forward before the resume check runs, so writes a read paused can go on;
  // only then is the executor waited on.
  rkhost::control::AdvanceTestClock(3000);
  RK_TEST_RunResumeCheckNow();
  // With no executor there is no background job to wait for.
  if (const auto executor = RK_TEST_BackgroundExecutor()) executor->WaitUntilIdle();
}

std::map<std::string, std::uint64_t> FilesBelow(const std::string& top) {
  namespace fs = std::filesystem;
  std::map<std::string, std::uint64_t> out;
  std::error_code ec;
  // Errors end the walk through ec instead of throwing, so a missing or unreadable top gives an
  // empty or partial map.
  for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) out[it->path().lexically_relative(top).string()] = it->file_size();
  return out;
}

std::map<std::string, std::uint64_t> HeldFiles(const RK_Bag& bag, const std::string& top) {
  std::map<std::string, std::uint64_t> held;
  std::int64_t bytes = 0;
  // Order holds the cache lock only while it copies the list; the files are then checked without
  // it.
  for (RK_Stuff* item : RK_TEST_Access::Order(bag)) {
    if (!item->IsOnDisk()) continue;
    const plinth::filesupport::File file = item->GetDiskCacheFile();
    const std::string path =
        std::filesystem::path(plinth::utility::UTF16to8(file.FullPath())).lexically_relative(top).string();
    EXPECT_TRUE(file.Exists()) << path;
    // A missing file counts as 0 bytes, so the total is still compared after the EXPECT above
    // fails.
    const std::uint64_t size = file.Exists() ? file.Size(0) : 0;
    // A second item at the same path fails here, since the path is already a key.
    EXPECT_TRUE(held.emplace(path, size).second) << path;
    bytes += static_cast<std::int64_t>(size);
  }
  EXPECT_EQ(bag.GetCurrentDiskCacheSize(), bytes);
  return held;
}

void DiskTest::WriteNow(RK_Stuff& item) {
  Cycle(item, RK_Checkout_ReadOnly, RK_Checkin_WriteNow | RK_Checkin_KeepLastUse);
}

void ScanningDiskTest::SetUp() {
  // The application is marked frontmost before DiskTest::SetUp births the module.
  plinthview::ui::UI_NodeManager::Get(false)->SetApplicationFrontmost(true);
  DiskTest::SetUp();
  RK_Stuff::RegisterFactory(FileStuff::kMatchName, &FileStuff::FromHeader);
  Drain();  // the start-up scan has run
}

}  // namespace rktest
