// Memory reclamation by the host's statistic 6: both passes, their limits, the log line.
#include <algorithm>

#include "support/module_fixture.h"

namespace {

using Lines = std::vector<std::string>;

class ReclaimTest : public rktest::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    rkhost::control::SetMemoryStat(1000000);
  }
  void TearDown() override {
    rkhost::control::FailMemoryStat(0);
    ModuleTest::TearDown();
  }
  // `count` 100-byte items, oldest first, those in onDisk also on disk, held by the cache alone.
  std::vector<RK_Stuff*> EnterItems(int count, std::vector<int> onDisk = {}, bool track = true) {
    std::vector<RK_Stuff*> out;
    for (int i = 0; i < count; ++i) {
      auto item = Make("i" + std::to_string(i), 100, true, track);
      item->SetOnDisk(std::find(onDisk.begin(), onDisk.end(), i) != onDisk.end());
      out.push_back(Enter(item).get());
    }
    return out;
  }
  static Lines PurgeLines() {
    Lines out;
    for (const auto& line : rkhost::control::Snapshot().logLines)
      if (line.tag == "PURGE_STATS") {
        EXPECT_EQ(line.module, "RK");
        EXPECT_EQ(line.level, 0);
        out.push_back(line.text);
      }
    return out;
  }
  static std::uint64_t Stat() { return rkhost::control::MemoryStat(); }
};

TEST_F(ReclaimTest, FreesDiskBackedMemoryFirstThenDropsOldestMemoryOnlyItemsUntilPastTheAmount) {
  auto items = EnterItems(5, {1, 3});
  ASSERT_EQ(Stat(), 1000500u);
  const auto changes = dir->GetLastChangeTime();
  // Pass 1 frees i1 and i3 (200); pass 2 drops i0 (300, exactly the amount:
  // not yet more) and i2 (400), then stops.
  EXPECT_EQ(bag->FreeUpSomeMemory(300), RK_Bag::FreeUpResult_FreedEnough);
  EXPECT_EQ(Stat(), 1000100u);
  EXPECT_EQ(PurgeLines(), Lines{"numFreed:2, numWalked:8, Total: 3"});
  EXPECT_EQ(Order(), (std::vector<RK_Stuff*>{items[1], items[3], items[4]}));
  EXPECT_EQ(dir->GetLastChangeTime(), changes + 4);  // two memory releases, two removals
}

TEST_F(ReclaimTest, ResultsAtTheEdgesAndWhatIsNeverFreed) {
  EnterItems(4, {0, 1, 2, 3});
  // Nested in a caller's lock it frees nothing; a failing statistic throws. Neither logs.
  {
    RK_ScCacheLock lock;
    EXPECT_EQ(bag->FreeUpSomeMemory(10000), RK_Bag::FreeUpResult_NothingFreed);
  }
  rkhost::control::FailMemoryStat(42);
  EXPECT_EQ(rktest::ThrownCode([&] { bag->FreeUpSomeMemory(10000); }), 42);
  rkhost::control::FailMemoryStat(0);
  EXPECT_EQ(Stat(), 1000400u);
  // All on disk and freeing it all is not enough: FreedSome, nothing dropped.
  EXPECT_EQ(bag->FreeUpSomeMemory(10000), RK_Bag::FreeUpResult_FreedSome);
  EXPECT_EQ(Stat(), 1000000u);
  EXPECT_EQ(bag->FreeUpSomeMemory(0), RK_Bag::FreeUpResult_NothingFreed);
  // Checked out: walked, never freed or dropped, also not directly or by a purge.
  auto held = EnterItems(1, {0})[0];
  held->Checkout(RK_Checkout_ReadOnly);
  EXPECT_EQ(bag->FreeUpSomeMemory(1), RK_Bag::FreeUpResult_NothingFreed);
  held->RemoveFromBagAndSortDir();
  bag->PurgeAllMemoryCaches();
  EXPECT_EQ(Stat(), 1000100u);
  held->Checkin(0, {});
  held->RemoveFromBagAndSortDir();
  // Untracked items are dropped, yet the statistic shows nothing freed.
  EnterItems(2, {}, false);
  EXPECT_EQ(bag->FreeUpSomeMemory(50), RK_Bag::FreeUpResult_NothingFreed);
  EXPECT_EQ(PurgeLines(),
            (Lines{"numFreed:0, numWalked:8, Total: 4", "numFreed:0, numWalked:8, Total: 4",
                   "numFreed:0, numWalked:10, Total: 5", "numFreed:2, numWalked:12, Total: 4"}));
}

TEST_F(ReclaimTest, PurgeFreesEverythingAndKeepsOnlyDiskBackedItems) {
  auto items = EnterItems(4, {2});
  auto* refusing = static_cast<rktest::TestStuff*>(items[2]);
  refusing->SetFreeMemoryRefuses(true);
  bag->PurgeAllMemoryCaches();
  EXPECT_EQ(Stat(), 1000100u);  // i2's memory stays: it refused
  EXPECT_EQ(Order(), std::vector<RK_Stuff*>{items[2]});
  refusing->SetFreeMemoryRefuses(false);
  bag->PurgeAllMemoryCaches();
  EXPECT_EQ(Stat(), 1000000u);
  EXPECT_EQ(journal->Count("i2:FreeMemory"), 2);
}

}  // namespace
