// Purging the disk caches: progress, which version folders go, what the
// memory cache looks like afterwards, and the failures that delete nothing.
#include <filesystem>

#include "support/disk_fixture.h"
#include "support/system.h"

namespace {

namespace fs = std::filesystem;
using plinth::utility::UTF16to8;

constexpr std::uint32_t kMajorOne = 1u << 19;  // application major version 1, as "1.0" is

class PurgeTest : public rktest::DiskTest {
 protected:
  void SetUp() override {
    DiskTest::SetUp();
    bag->SetDiskCacheInfo(root.AsDir(), 64, kMajorOne);
    plinth::debug::SetTraceLevel("DiskCache", 6);
  }
  // How many of `lines` are of category DiskCache and hold `text`.
  static long Traced(const std::vector<std::string>& lines, const std::string& text) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& t) {
      return t.find("<DiskCache> <") != std::string::npos && t.find(text) != std::string::npos;
    });
  }
  std::string Product() const { return root.Path() + "/Orvane/Vexilla"; }
  // Progress as reported, one (done, total) pair a call.
  std::vector<std::pair<int, int>> Purge() {
    std::vector<std::pair<int, int>> calls;
    bag->PurgeAllDiskCaches([&](int done, int total) { calls.emplace_back(done, total); });
    return calls;
  }

  rktest::TraceLines traces;
};

TEST_F(PurgeTest, PurgesTheCurrentCacheThroughTheBagAndSiblingsOfTheSameMajor) {
  // In memory and on disk; on disk only; on disk only and checked out; in memory only.
  auto both = Written("both", 100, 1), diskOnly = Written("disk", 100, 2), held = Written("held", 100, 3),
       memoryOnly = Item("memory", 100, 4);
  for (auto* item : {diskOnly.get(), held.get()}) item->FreeMemory();
  ASSERT_EQ(held->Checkout(RK_Checkout_ReadOnly | RK_Checkout_DontRead), RK_CheckoutResult_CheckedOut);
  const std::size_t subfolders = std::distance(fs::directory_iterator(UTF16to8(Folder().FullPath())), {});
  // Siblings: 1.5 is this major's (its other machine's folder stays), 2.0 is not.
  for (const char* f : {"1.5/Disk Cache - test-host.noindex/ab", "1.5/Disk Cache - other.noindex/ab",
                        "2.0/Disk Cache - test-host.noindex/ab"})
    fs::create_directories(Product() + "/" + std::string(f));
  rktest::TempDir outside;
  std::ofstream(outside.Path() + "/keep") << "x";
  fs::create_directories(outside.Path() + "/ab");
  // Where links cannot be made (Wine), the purge is checked without them.
  const bool linked = rktest::MakeSymbolicLink(outside.Path(), UTF16to8(Folder().FullPath()) + "/zz", true);
  if (!linked) RecordProperty("links", rktest::kNoLinks);
  // A sibling whose machine folder is a link: the link goes, not what it names.
  fs::create_directories(Product() + "/1.6");
  if (linked)
    rktest::MakeSymbolicLink(outside.Path(), Product() + "/1.6/Disk Cache - test-host.noindex", true);
  const auto changes = dir->GetLastChangeTime();
  journal->Clear();

  const auto calls = Purge();
  std::vector<std::pair<int, int>> expected;
  for (int k = 0; k < static_cast<int>(subfolders); ++k)
    expected.emplace_back(k, 768);  // link "zz" is no folder
  expected.emplace_back(256, 768);
  EXPECT_EQ(calls, expected);

  EXPECT_TRUE(Files().empty());
  EXPECT_TRUE(Folder().Exists());
  EXPECT_EQ(bag->GetCurrentDiskCacheSize(), 0);
  EXPECT_FALSE(both->IsOnDisk() || held->IsOnDisk());
  EXPECT_EQ(Order(), (std::vector<RK_Stuff*>{both.get(), held.get(), memoryOnly.get()}));
  EXPECT_FALSE(Indexed(*diskOnly));
  EXPECT_EQ(dir->GetLastChangeTime(), changes + 2);  // the on-disk item's removal, then the purge
  EXPECT_EQ(journal->Count("both:YourDiskCacheFileWasDeleted"), 0);
  held->Checkin(0, {});
  EXPECT_FALSE(fs::exists(Product() + "/1.5/Disk Cache - test-host.noindex/ab"));
  EXPECT_TRUE(fs::exists(Product() + "/1.5/Disk Cache - other.noindex/ab"));
  EXPECT_TRUE(fs::exists(Product() + "/2.0/Disk Cache - test-host.noindex/ab"));
  EXPECT_TRUE(fs::exists(outside.Path() + "/keep") && fs::exists(outside.Path() + "/ab"));
  const std::string linkedSibling = Product() + "/1.6/Disk Cache - test-host.noindex";
  EXPECT_FALSE(plinth::filesupport::File(plinth::utility::UTF8to16(linkedSibling)).IsLink());

  const std::vector<std::string> lines = traces.Take();
  for (const std::string& trace : std::vector<std::string>{
           "PurgeAllDiskCaches: found match curr ", "PurgeAllDiskCaches: found major keep: 1.5",
           "PurgeAllDiskCaches: ignore major: 2.0", "PurgeAllDiskCaches " + root.Path() + ", 1.0, 1",
           "RKp_PurgeDiskCacheFiles_NoBag " +
               rktest::Native(Product() + "/1.5/Disk Cache - test-host.noindex, 1-3"),
           "PurgeAllDiskCaches: Finished\n"})
    EXPECT_EQ(Traced(lines, trace), 1) << trace;
  EXPECT_EQ(Traced(lines, "THREW"), 0);
}

TEST_F(PurgeTest, FailuresDeleteNothingAndAreTracedNotThrown) {
  auto item = Written("a", 100);
  const auto files = Files();
  // What breaks the purge (given true; false undoes it) and the trace line that tells.
  const std::vector<std::pair<std::function<void(bool)>, std::string>> rows = {
      {[](bool on) { rkhost::control::SetComputerName(std::string(on ? "renamed" : "test-host")); },
       "PurgeAllDiskCaches: Failed:  Unexpected mismatch of calculated disk cache from root path"},
      {[&](bool on) { bag->SetDiskCacheInfo(root.AsDir(), 64, on ? 2u << 19 : kMajorOne); },
       "PurgeAllDiskCaches: Failed:  Expecting GetClientInternalVersion and app version to match"},
      // A callback that throws stops the purge of that cache at once.
      {[](bool) {}, "RKp_PurgeCurrentDiskCache_BagAware THREW"},
  };
  for (std::size_t r = 0; r < rows.size(); ++r) {
    rows[r].first(true);
    bag->PurgeAllDiskCaches([r](int, int) {
      if (r == 2) throw std::runtime_error("cancelled");
    });
    rows[r].first(false);
    EXPECT_EQ(Traced(traces.Take(), rows[r].second), 1) << rows[r].second;
    EXPECT_EQ(Files(), files) << r;
    EXPECT_TRUE(item->IsOnDisk());
  }
  EXPECT_EQ(rkhost::control::Snapshot().exceptions, std::vector<std::string>{"cancelled"});

  // With the executors stopped the cache is purged all the same.
  RK_StopAllAsyncWork();
  Purge();
  EXPECT_TRUE(Files().empty());
  EXPECT_FALSE(item->IsOnDisk());
}

}  // namespace
