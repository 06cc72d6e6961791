// The module's lifecycle: not born, alive, stopped, dead; the global objects
// and their owners; cache lock guards nested across a death and rebirth.

#include <boost/weak_ptr.hpp>

#include "rkcache/testing.h"
#include "support/module_fixture.h"

TEST(FrameLifecycle, WalksFromNotBornThroughAliveAndStoppedToDead) {
  EXPECT_FALSE(RK_GlobalBag() || RK_GlobalSortDir() || RK_TEST_BackgroundExecutor());
  { RK_ScCacheLock lock; }  // locks without a bag

  RK_Birth(false);
  boost::shared_ptr<RK_Bag> bag = RK_GlobalBag();
  boost::shared_ptr<RK_SortDir> sortDir = RK_GlobalSortDir();
  auto executor = RK_TEST_BackgroundExecutor();
  ASSERT_TRUE(bag && sortDir && executor);

  // Stopped: no executor, but bag and sort directory stay usable.
  RK_StopAllAsyncWork();
  EXPECT_TRUE(executor->IsCancelled());
  EXPECT_FALSE(RK_TEST_BackgroundExecutor());
  rktest::TestStuffPtr item = rktest::TestStuff::Make();
  item->AddToBagAndSortDir(bag, boost::posix_time::milliseconds(1));
  EXPECT_EQ(item->GetBag(), bag);

  // Dead: both globals dropped; with no other owner both objects go, though
  // an item they held lives on.
  boost::weak_ptr<RK_Bag> bagWatch = bag;
  boost::weak_ptr<RK_SortDir> sortDirWatch = sortDir;
  bag.reset();
  sortDir.reset();
  executor.reset();
  RK_Death();
  EXPECT_FALSE(RK_GlobalBag() || RK_GlobalSortDir());
  EXPECT_TRUE(bagWatch.expired() && sortDirWatch.expired());

  // Guards nest on one thread, also across a death and rebirth of the bag
  // they were taken under (how deep they count, and back to 0: FrameLifecycleMt).
  RK_Birth(false);
  bag = RK_GlobalBag();
  RK_StopAllAsyncWork();
  {
    RK_ScCacheLock guard;
    RK_Death();  // the guard's bag lives on only through the test's reference
    RK_Birth(false);
    EXPECT_EQ(RK_TEST_CacheLockHolds(), 1u);
  }
  EXPECT_EQ(RK_TEST_CacheLockHolds(), 0u);
  RK_StopAllAsyncWork();
  RK_Death();
}
