// Size reporting: the memory and disk totals of the bag's items (the disk
// cache's running size is checked against its files by the disk tests).
#include "support/module_fixture.h"

namespace {

using rktest::TestStuff;
using SizesTest = rktest::ModuleTest;

TEST_F(SizesTest, TotalsCountItemsByWhereTheirDataLives) {
  auto local = boost::shared_ptr<RK_Bag>(new RK_Bag);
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
  EXPECT_EQ(rktest::ThrownCode([&] { local->GetCacheSizesInBytes(memory, disk); }), 9);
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

}  // namespace
