// The hit path records into its profiler scopes. How scopes record (volume,
// one log each) is tested with the diagnostics under concurrency.

#include <map>

#include "plinth/debug.h"
#include "support/module_fixture.h"

TEST(FrameProfile, TheHitPathRecordsIntoItsScopes) {
  // Births the module so that RK_GlobalBag() has a bag for the item to join; the test stops and
  // kills it again at the end.
  RK_Birth(false);
  plinth::debug::CodeProfilerManager& manager = plinth::debug::CodeProfilerManager::Get();
  manager.SetConditionalProfiling(true);
  // The four expected scope names each record exactly one interval at volume 7.
  manager.SetProfilingVolume(7);
  auto item = rktest::TestStuff::Make();
  item->AddToBagAndSortDir(RK_GlobalBag(), {});
  {
    RK_ScCheckout receipt;
    ASSERT_EQ(receipt.FindAndCheckout(item.get(), RK_Checkout_ReadOnly), RK_CheckoutResult_CheckedOut);
  }
  // Profiling is switched off only after the block closes, so the receipt's end still records the
  // Checkin interval.
  manager.SetConditionalProfiling(false);
  std::map<std::string, std::uint64_t> counts;
  for (const auto& log : manager.Logs()) counts[log->Name()] += log->Count();
  EXPECT_EQ(counts, (std::map<std::string, std::uint64_t>{{"VX.render.RK_SortDir::AddStuff", 1},
                                                          {"VX.render.RK_SortDir::FindAndCheckout", 1},
                                                          {"VX.render.RK_Stuff::Checkout", 1},
                                                          {"VX.render.RK_Stuff::Checkin", 1}}));
  item.reset();
  // Async work is stopped before RK_Death, the same order the lifecycle test walks.
  RK_StopAllAsyncWork();
  RK_Death();
}
