#include "support/disk_fixture.h"

#include <filesystem>

#include "plinth/text.h"
#include "plinthview/ui.h"

namespace rktest {

void DiskTest::SetUp() {
  rkhost::control::UseTestClock(true);
  ModuleTest::SetUp();
  rkhost::control::SetComputerName(std::string("test-host"));
  rkhost::control::ClearPreferences();
  SetFree(kPlentyFree);
  bag->SetDiskCacheInfo(root.AsDir(), 64, kVersion);
  bag->EnableDiskCache(true);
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
  rkhost::control::AdvanceTestClock(3000);
  RK_TEST_RunResumeCheckNow();
  if (const auto executor = RK_TEST_BackgroundExecutor()) executor->WaitUntilIdle();
}

std::map<std::string, std::uint64_t> DiskTest::Files() const {
  namespace fs = std::filesystem;
  std::map<std::string, std::uint64_t> out;
  const fs::path base(plinth::utility::UTF16to8(machineFolder.FullPath()));
  std::error_code ec;
  for (fs::recursive_directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) out[fs::relative(it->path(), base).string()] = it->file_size();
  }
  return out;
}

void DiskTest::WriteNow(RK_Stuff& item) {
  ASSERT_EQ(item.Checkout(RK_Checkout_ReadOnly), RK_CheckoutResult_CheckedOut);
  item.Checkin(RK_Checkin_WriteNow | RK_Checkin_KeepLastUse, {});
}

void ScanningDiskTest::SetUp() {
  plinthview::ui::UI_NodeManager::Get(false)->SetApplicationFrontmost(true);
  DiskTest::SetUp();
  RK_Stuff::RegisterFactory(FileStuff::kMatchName, &FileStuff::FromHeader);
  Drain();  // the start-up scan has run
}

}  // namespace rktest
