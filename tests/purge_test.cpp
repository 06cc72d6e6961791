// Purging the disk caches: progress, which version folders go, what the
// memory cache looks like afterwards, and the failures that delete nothing.
#include <filesystem>
#include <mutex>

#include "plinth/config.h"
#include "support/disk_fixture.h"

namespace {

namespace fs = std::filesystem;
using plinth::utility::UTF16to8;
using rktest::FileStuff;

constexpr std::uint32_t kMajorOne = 1u << 19;  // application major version 1, as "1.0" is

class PurgeTest : public rktest::DiskTest {
 protected:
  void SetUp() override {
    DiskTest::SetUp();
    bag->SetDiskCacheInfo(root.AsDir(), 64, kMajorOne);
    plinth::debug::SetTraceSink([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      traces_.push_back(line);
    });
    plinth::debug::SetTraceLevel("DiskCache", 6);
  }
  void TearDown() override {
    plinth::debug::SetTraceSink({});
    DiskTest::TearDown();
  }
  // The trace lines of category DiskCache.
  std::vector<std::string> Traces() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const std::string& line : traces_)
      if (line.find("<DiskCache> <") != std::string::npos) out.push_back(line);
    return out;
  }
  std::string Product() const { return root.Path() + "/Orvane/Vexilla"; }
  // Progress as reported, one (done, total) pair a call.
  std::vector<std::pair<int, int>> Purge() {
    std::vector<std::pair<int, int>> calls;
    bag->PurgeAllDiskCaches([&](int done, int total) { calls.emplace_back(done, total); });
    return calls;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> traces_;
};

TEST_F(PurgeTest, PurgesTheCurrentCacheThroughTheBagAndSiblingsOfTheSameMajor) {
  auto both = Item("both", 100, 1);      // in memory and on disk
  auto diskOnly = Item("disk", 100, 2);  // on disk only
  auto held = Item("held", 100, 3);      // on disk only, checked out
  auto memoryOnly = Item("memory", 100, 4);
  for (auto* item : {both.get(), diskOnly.get(), held.get()}) WriteNow(*item);
  diskOnly->FreeMemory();
  held->FreeMemory();
  ASSERT_EQ(held->Checkout(RK_Checkout_ReadOnly | RK_Checkout_DontRead), RK_CheckoutResult_CheckedOut);
  const std::size_t subfolders = std::distance(fs::directory_iterator(UTF16to8(Folder().FullPath())), {});
  // Siblings: 1.5 is this major's (its other machine's folder stays), 2.0 is not.
  for (const char* f : {"1.5/Disk Cache - test-host.noindex/ab", "1.5/Disk Cache - other.noindex/ab",
                        "2.0/Disk Cache - test-host.noindex/ab"})
    fs::create_directories(Product() + "/" + std::string(f));
  rktest::TempDir outside;
  std::ofstream(outside.Path() + "/keep") << "x";
  fs::create_directories(outside.Path() + "/ab");
  fs::create_directory_symlink(outside.Path(), UTF16to8(Folder().FullPath()) + "/zz");
  // A sibling whose machine folder is a link: the link goes, not what it names.
  fs::create_directories(Product() + "/1.6");
  fs::create_directory_symlink(outside.Path(), Product() + "/1.6/Disk Cache - test-host.noindex");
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
  EXPECT_FALSE(fs::is_symlink(Product() + "/1.6/Disk Cache - test-host.noindex"));

  const std::vector<std::string> traces = Traces();
  const auto count = [&](const std::string& start) {
    return std::count_if(traces.begin(), traces.end(),
                         [&](const std::string& t) { return t.find(start) != std::string::npos; });
  };
  EXPECT_EQ(count("PurgeAllDiskCaches: found match curr "), 1);
  EXPECT_EQ(count("PurgeAllDiskCaches: found major keep: 1.5"), 1);
  EXPECT_EQ(count("PurgeAllDiskCaches: ignore major: 2.0"), 1);
  EXPECT_EQ(count("PurgeAllDiskCaches " + root.Path() + ", 1.0, 1"), 1);
  EXPECT_EQ(count("RKp_PurgeDiskCacheFiles_NoBag " + Product() + "/1.5/Disk Cache - test-host.noindex, 1-3"),
            1);
  EXPECT_EQ(count("PurgeAllDiskCaches: Finished\n"), 1);
  EXPECT_EQ(count("THREW"), 0);
}

TEST_F(PurgeTest, FailuresDeleteNothingAndAreTracedNotThrown) {
  auto item = Item("a", 100);
  WriteNow(*item);
  const auto files = Files();
  struct Row {
    std::function<void()> arrange, restore;
    std::string trace;
  };
  const std::vector<Row> rows = {
      {[] { rkhost::control::SetComputerName(std::string("renamed")); },
       [] { rkhost::control::SetComputerName(std::string("test-host")); },
       "PurgeAllDiskCaches: Failed:  Unexpected mismatch of calculated disk cache from root path"},
      {[&] { bag->SetDiskCacheInfo(root.AsDir(), 64, 2u << 19); },
       [&] { bag->SetDiskCacheInfo(root.AsDir(), 64, kMajorOne); },
       "PurgeAllDiskCaches: Failed:  Expecting GetClientInternalVersion and app version to match"},
      // A callback that throws stops the purge of that cache at once.
      {[] {}, [] {}, "RKp_PurgeCurrentDiskCache_BagAware THREW"},
  };
  for (std::size_t r = 0; r < rows.size(); ++r) {
    rows[r].arrange();
    if (r < 2) {
      Purge();
    } else {
      bag->PurgeAllDiskCaches([](int, int) { throw std::runtime_error("cancelled"); });
    }
    rows[r].restore();
    const std::vector<std::string> traces = Traces();
    EXPECT_TRUE(std::any_of(traces.begin(), traces.end(), [&](const std::string& t) {
      return t.find(rows[r].trace) != std::string::npos;
    })) << rows[r].trace;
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
