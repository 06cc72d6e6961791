// Entering items, superseding, reclaiming, purging and size queries from
// several threads at once; afterwards bag, directory, items and the memory
// statistic must agree exactly.
#include <chrono>

#include "support/module_fixture.h"

namespace {

using rktest::TestStuff;
using BagConcurrencyTest = rktest::ModuleTest;
using BagDropRaceTest = rktest::ModuleTest;

TEST_F(BagConcurrencyTest, EnteringAndFreeingConcurrentlyKeepsBagDirectoryAndStatisticInStep) {
  TearDown();  // to see the statistic before birth
  rkhost::control::SetMemoryStat(1u << 20);
  const std::uint64_t unborn = rkhost::control::MemoryStat();
  SetUp();
  const std::uint64_t base = rkhost::control::MemoryStat();  // bag and directory are tracked too

  constexpr int kWriters = 3;
  constexpr int kPerWriter = 2000;
  constexpr std::uint32_t kSize = 10;
  // Items of one shared GUID supersede each other: only the newest may survive.
  const auto shared = TestStuff::Make();
  const auto destroyed = [&] { return journal->Count("w:destroyed"); };
  std::atomic<bool> writersDone{false};

  // The walkers pause between rounds: the lock is not fair.
  std::thread freer([&] {
    while (!writersDone.load()) {
      bag->FreeUpSomeMemory(20 * kSize);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  std::thread sizer([&] {
    for (int round = 0; !writersDone.load(); ++round) {
      std::uint64_t memory = 0, disk = 0;
      bag->GetCacheSizesInBytes(memory, disk);
      if (round % 50 == 0) bag->PurgeAllMemoryCaches();
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  rktest::RunThreads(kWriters, [&](int) {
    for (int i = 0; i < kPerWriter; ++i) {
      auto item = TestStuff::Make(kSize, true, true, journal, "w");
      if (i % 10 == 0) item->SetGuid(shared->GetGuid());
      if (i % 3 == 0) item->SetOnDisk(true);  // work for the first pass too
      item->AddToBagAndSortDir(bag, {});
    }
  });
  writersDone.store(true);
  freer.join();
  sizer.join();

  const std::vector<RK_Stuff*> inBag = RK_TEST_Access::Order(*bag);
  ASSERT_EQ(inBag.size(), dir->GetStuffCount());
  std::uint64_t inMemoryBytes = 0;
  int sharedGroup = 0;
  for (std::size_t i = 0; i < inBag.size(); ++i) {
    EXPECT_EQ(inBag[i]->GetSortDir(), dir);
    if (static_cast<TestStuff*>(inBag[i])->IsInMemory()) inMemoryBytes += kSize;
    if (inBag[i]->GetGuid() == shared->GetGuid()) ++sharedGroup;
    if (i > 0) {
      EXPECT_LE(inBag[i - 1]->GetLastUseTime(), inBag[i]->GetLastUseTime());
    }
  }
  EXPECT_LE(sharedGroup, 1);
  EXPECT_EQ(destroyed() + static_cast<int>(inBag.size()), kWriters * kPerWriter);
  EXPECT_EQ(rkhost::control::MemoryStat() - base, inMemoryBytes);
  EXPECT_TRUE(rkhost::control::Snapshot().verifications.empty());

  TearDown();
  EXPECT_EQ(destroyed(), kWriters * kPerWriter);
  EXPECT_EQ(rkhost::control::MemoryStat(), unborn);
  SetUp();
}

// An item whose last host reference goes while another thread walks the bag
// must never be met half destroyed: neither by a walker that holds the cache
// lock meanwhile, nor by one that loops over sizes while items entered
// directly are dropped.
TEST_F(BagDropRaceTest, ItemsWalkedWhileTheHostDropsThemAreNeverDying) {
  {
    auto item = Make("item", 10);
    bag->AddStuff(item);  // in a bag, in no directory
    RK_ScCacheLock lock;
    std::atomic<bool> dropped{false};
    std::thread host([&] {
      item.reset();
      dropped.store(true);
    });
    // Were the item dying, its release would wait for this lock.
    for (int i = 0; i < 2000 && !dropped.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::uint64_t memory = 0, disk = 0;
    bag->GetCacheSizesInBytes(memory, disk);
    EXPECT_EQ(memory, 10u);
    host.join();
  }
  EXPECT_EQ(journal->Count("item:destroyed"), 0);
  bag->ClearBagAndSortDir();
  EXPECT_EQ(journal->Count("item:destroyed"), 1);

  constexpr int kItems = 3000;
  std::atomic<bool> done{false};
  std::thread walker([&] {
    while (!done.load()) {
      std::uint64_t memory = 0, disk = 0;
      bag->GetCacheSizesInBytes(memory, disk);
    }
  });
  std::vector<RK_Stuff*> kept;
  for (int i = 0; i < kItems; ++i) {
    auto item = Make("d", 10);
    bag->AddStuff(item);
    if (i % 2 == 0) {
      bag->RemoveStuff(item.get());  // dies here, at the host's release below
    } else {
      kept.push_back(item.get());  // dies only when it leaves the bag
    }
  }
  done.store(true);
  walker.join();
  EXPECT_EQ(journal->Count("d:destroyed"), kItems / 2);
  EXPECT_EQ(Order(), kept);
  bag->ClearBagAndSortDir();  // that a bag's destruction releases its items: BagTest
  EXPECT_EQ(journal->Count("d:destroyed"), kItems);
}

}  // namespace
