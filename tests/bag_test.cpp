// The bag: order of last use, refused entries and removals, clearing,
// copying, destruction, and the memory and disk totals of its items (the
// disk cache's running size is checked against its files by the disk tests);
// memory reclamation by the host's statistic 6: both passes, their limits,
// the log line.
#include <algorithm>

#include "support/module_fixture.h"

namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::ptime;
using rktest::TestStuff;
using rktest::TestStuffPtr;
using rktest::ThrownCode;

class BagTest : public rktest::ModuleTest {
 protected:
  static boost::shared_ptr<RK_Bag> NewBag() { return boost::shared_ptr<RK_Bag>(new RK_Bag); }
};

TEST_F(BagTest, OrderIsTheOrderOfUsesAndOlderStampsArePlacedByAge) {
  auto local = NewBag();
  const ptime t0(boost::gregorian::date(2024, 1, 1), milliseconds(0));
  const ptime t1 = t0 + milliseconds(5);
  const ptime t2 = t1 + milliseconds(5);
  // Last used a day "from now": as if the clock had since been set back.
  const ptime ahead = RK_Now() + boost::posix_time::hours(24);
  std::vector<TestStuffPtr> s;
  // Items with stamps of their own (as the scan enters files) go by stamp,
  // equal stamps in arrival order.
  for (const ptime& t : {t1, t0, t2, t1, t0, ahead}) {
    s.push_back(TestStuff::Make());
    RK_TEST_Access::SetLastUseTime(*s.back(), t);
    RK_ScCacheLock lock;
    RK_TEST_Access::AddStuffGuts(*local, s.back());
  }
  EXPECT_EQ(RK_TEST_Access::Order(*local),
            (std::vector<RK_Stuff*>{s[1].get(), s[4].get(), s[0].get(), s[3].get(), s[2].get(), s[5].get()}));

  // A use goes to the young end with the clock's reading, never a future stamp.
  local->AddStuff(s.emplace_back(TestStuff::Make()));
  ASSERT_EQ(s[1]->Checkout(RK_Checkout_ReadOnly), RK_CheckoutResult_CheckedOut);
  const ptime before = RK_Now();
  s[1]->Checkin(0, {});
  EXPECT_EQ(RK_TEST_Access::Order(*local),
            (std::vector<RK_Stuff*>{s[4].get(), s[0].get(), s[3].get(), s[2].get(), s[5].get(), s[6].get(),
                                    s[1].get()}));
  EXPECT_GE(s[1]->GetLastUseTime(), before);
  EXPECT_LE(s[1]->GetLastUseTime(), RK_Now());
  EXPECT_LE(s[6]->GetLastUseTime(), RK_Now());
  EXPECT_EQ(s[5]->GetLastUseTime(), ahead);
}

TEST_F(BagTest, CopyAssignmentCopiesSettingsAndDestructionReleasesItemsQuietly) {
  auto original = NewBag();
  original->EnableDiskCache(true);
  RK_TEST_Access::SetDiskCacheSize(*original, 4096);
  auto a = TestStuff::Make();
  a->AddToBagAndSortDir(original, {});
  auto copy = NewBag();
  auto b = TestStuff::Make();
  copy->AddStuff(b);
  *copy = *original;
  EXPECT_EQ(RK_TEST_Access::Order(*copy), std::vector<RK_Stuff*>{b.get()});
  EXPECT_EQ(RK_TEST_Access::Order(*original), std::vector<RK_Stuff*>{a.get()});
  EXPECT_TRUE(copy->IsDiskCacheEnabled());
  EXPECT_EQ(copy->GetCurrentDiskCacheSize(), 4096);

  original.reset();
  EXPECT_FALSE(a->GetBag());
  EXPECT_TRUE(Indexed(*a));
  EXPECT_TRUE(rktest::Verifications().empty());
  bag->AddStuff(a);  // free to enter another bag
  EXPECT_EQ(a->GetBag(), bag);
}

TEST_F(BagTest, RefusedCallsChangeNothingADroppedItemLivesInTheBagAndClearingKeepsCheckedOutItems) {
  auto kept = Enter(Make("kept", 100));
  RK_TEST_Access::SetCheckoutCount(*kept, 1);
  auto first = Make("first", 100);
  bag->AddStuff(first);
  const plinth::utility::Guid guid = first->GetGuid();
  RK_Stuff* const item = first.get();
  const ptime stamp = kept->GetLastUseTime();
  EXPECT_EQ(ThrownCode([&] { bag->AddStuff(kept); }), 3);
  {
    // A bag that no shared_ptr owns gives its items no link; they are in it all the same.
    RK_Bag unowned;
    unowned.AddStuff(Make("loose"));
    RK_Stuff& loose = *RK_TEST_Access::Order(unowned).front();
    EXPECT_EQ(ThrownCode([&] { bag->AddStuff(&loose); }), 3);
  }
  EXPECT_EQ(ThrownCode([&] { NewBag()->RemoveStuff(kept.get()); }), 3);
  EXPECT_EQ(ThrownCode([&] { first->SetGuid(kept->GetGuid()); }), 3);
  EXPECT_EQ(kept->GetLastUseTime(), stamp);
  EXPECT_EQ(Order(), (std::vector<RK_Stuff*>{kept.get(), item}));
  EXPECT_EQ(item->GetGuid(), guid);
  first.reset();  // the host's last reference: the bag's keeps it
  EXPECT_EQ(journal->Count("first:destroyed"), 0);
  bag->RemoveStuff(item);
  EXPECT_EQ(journal->Count("first:destroyed"), 1);
  EXPECT_EQ(rktest::Verifications(),
            (std::vector<rktest::Verification>{{380, "stuff already in a bag"},
                                               {380, "stuff already in a bag"},
                                               {402, "stuff not in the right bag"},
                                               {390, "can't change the GUID of stuff in a bag or sortdir"}}));
  EXPECT_TRUE(rkhost::control::Snapshot().errorReports.empty());

  Enter(Make("gone", 100));
  journal->Clear();
  bag->ClearBagAndSortDir();
  EXPECT_EQ(Order(), std::vector<RK_Stuff*>{kept.get()});
  EXPECT_TRUE(Indexed(*kept));
  EXPECT_EQ(journal->Events(), (std::vector<std::string>{"gone:FreeMemory", "gone:destroyed"}));
  RK_TEST_Access::SetCheckoutCount(*kept, 0);
}

TEST_F(BagTest, TotalsCountItemsByWhereTheirDataLives) {
  auto local = NewBag();
  auto memOnly = TestStuff::Make(1);
  auto both = TestStuff::Make(20);
  both->SetOnDisk(true);
  auto diskOnly = TestStuff::Make(300, false);
  diskOnly->SetOnDisk(true);
  auto neither = TestStuff::Make(4000, false);  // and no file
  auto checkedOut = TestStuff::Make(50000);
  RK_TEST_Access::SetCheckoutCount(*checkedOut, 1);
  auto big = TestStuff::Make(0xFFFFFFFFu);  // widened, not wrapped
  for (auto* s : {memOnly.get(), both.get(), diskOnly.get(), neither.get(), checkedOut.get(), big.get()})
    local->AddStuff(s);
  std::uint64_t memory = 7, disk = 7;
  local->GetCacheSizesInBytes(memory, disk);
  EXPECT_EQ(memory, 1u + 20u + 50000u + 0xFFFFFFFFull);
  EXPECT_EQ(disk, 20u + 300u);

  // A throwing item ends the walk; the totals so far stay in the outputs.
  both->SetThrowFromIsInMemory(9);
  EXPECT_EQ(ThrownCode([&] { local->GetCacheSizesInBytes(memory, disk); }), 9);
  EXPECT_EQ(memory, 1u);
  EXPECT_EQ(disk, 0u);
  both->SetThrowFromIsInMemory(0);

  // The last item's callback purges the memory caches, dropping it and
  // every other item held in memory only; it is never asked once dead.
  struct Purging : TestStuff {
    explicit Purging(RK_Bag& b) : TestStuff(7), bag(b) {}
    std::uint32_t GetSizeInBytes() override { return bag.PurgeAllMemoryCaches(), size_; }
    RK_Bag& bag;
  };
  local->AddStuff(new Purging(*local));
  local->GetCacheSizesInBytes(memory, disk);
  EXPECT_EQ(memory, 1u + 20u + 50000u + 0xFFFFFFFFull);
  EXPECT_EQ(disk, 20u + 300u);
  local->GetCacheSizesInBytes(memory, disk);
  EXPECT_EQ(memory, 50000u);

  RK_TEST_Access::SetCheckoutCount(*checkedOut, 0);
}

using Lines = std::vector<std::string>;

class ReclaimTest : public rktest::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    rkhost::control::SetMemoryStat(1000000);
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
  EXPECT_EQ(ThrownCode([&] { bag->FreeUpSomeMemory(10000); }), 42);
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
  auto* refusing = static_cast<TestStuff*>(items[2]);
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
