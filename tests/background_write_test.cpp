// Background disk writes: where they start, what a job that finds its item
// changed does, how writes wait for a pause, and what happens to the files
// of items whose data changes or that leave the cache for good; write
// pacing: the write-worthiness threshold, the disk-speed average and the
// pause of background writes (on the host's test clock).
#include "support/disk_fixture.h"

namespace {

using boost::posix_time::microseconds;
using boost::posix_time::milliseconds;
using boost::posix_time::seconds;
using boost::posix_time::time_duration;
using rktest::FileStuff;

class BackgroundWriteTest : public rktest::DiskTest {
 protected:
  boost::intrusive_ptr<FileStuff> Fresh(const std::string& name) {
    return FileStuff::Make(1000, journal, name, true);
  }
};

TEST_F(BackgroundWriteTest, WritesStartOnlyForNewDataWorthWritingOrWhenAskedTo) {
  // Disk cache on when entered, compute time then; check-out (-1: none) and
  // check-in flags, compute time at check-in; whether it is written.
  const std::vector<std::tuple<const char*, bool, time_duration, int, int, time_duration, bool>> rows = {
      {"entered, slow to compute", true, seconds(2), -1, 0, {}, true},
      {"entered in under a millisecond", true, milliseconds(0), -1, 0, {}, false},
      {"entered, disk cache off", false, seconds(2), -1, 0, {}, false},
      {"writeable check-in, worth it", true, {}, 0, 0, seconds(2), true},
      {"writeable check-in, cheap to compute", true, {}, 0, 0, milliseconds(1), false},
      {"read-only check-in", true, {}, RK_Checkout_ReadOnly, 0, seconds(2), false},
      {"read-only check-in, write now", true, {}, RK_Checkout_ReadOnly, RK_Checkin_WriteNow, {}, true}};
  for (const auto& [name, diskCacheOn, enterCost, checkout, checkin, checkinCost, written] : rows) {
    auto item = Fresh(name);
    bag->EnableDiskCache(diskCacheOn);
    Enter(item, enterCost);
    bag->EnableDiskCache(true);
    if (checkout >= 0) Cycle(*item, checkout, checkin, checkinCost);
    Drain();
    EXPECT_EQ(item->IsOnDisk(), written) << name;
  }

  // Once the executors are stopped nothing is written, however asked.
  RK_StopAllAsyncWork();
  auto late = Enter(Fresh("late"));
  Cycle(*late, 0, 0, seconds(2));
  Cycle(*late, RK_Checkout_ReadOnly, RK_Checkin_WriteNow);
  EXPECT_FALSE(late->IsOnDisk());
}

TEST_F(BackgroundWriteTest, JobsWaitForAPauseAndWriteNothingForItemsThatLeftOrLostTheirData) {
  RK_DeprioritizeBackgroundWrites();  // an urgent read elsewhere
  auto kept = Enter(Fresh("kept"), seconds(2)), left = Enter(Fresh("left"), seconds(2)),
       freed = Enter(Fresh("freed"), seconds(2));
  RK_TEST_BackgroundExecutor()->WaitUntilIdle();
  EXPECT_TRUE(Files().empty());  // queued behind the pause
  left->RemoveFromBagAndSortDir();
  left.reset();  // the queued job's reference keeps it
  EXPECT_EQ(journal->Count("left:destroyed"), 0);
  freed->FreeMemory();
  Drain();
  EXPECT_EQ(journal->Count("left:destroyed"), 1);  // released with its job
  EXPECT_TRUE(kept->IsOnDisk());
  EXPECT_EQ(Files().size(), 1u);
  EXPECT_EQ(journal->Count("left:Write") + journal->Count("freed:Write"), 0);
  // The job's own check-out was no use of the item.
  EXPECT_EQ(Order().back(), freed.get());
}

TEST_F(BackgroundWriteTest, NewDataReplacesTheOldFileAndItemsLeavingForGoodLetGoOfTheirFiles) {
  auto item = Written("a", 1000);
  const std::int64_t size = bag->GetCurrentDiskCacheSize();
  // Changed under a writeable check-out: the old file goes at check-in, and
  // the new data is written (not skipped because a file exists).
  ASSERT_EQ(item->Checkout(0), RK_CheckoutResult_CheckedOut);
  item->SetPayload(rktest::CountingBytes(1000, 9));
  item->Checkin(0, seconds(2));
  Drain();
  ASSERT_TRUE(item->IsOnDisk());
  EXPECT_EQ(bag->GetCurrentDiskCacheSize(), size);
  item->FreeMemory();
  Cycle(*item, RK_Checkout_ReadOnly, 0);
  EXPECT_EQ(item->Payload(), rktest::CountingBytes(1000, 9));

  // Discarded or superseded, an item's file goes with its obsolete data;
  // removed by the host, it stays for a later scan (or the next run). Each
  // is un-charged: nothing in the bag can reach it.
  auto discarded = Written("d", 1000), superseded = Written("s", 1000), kept = Written("k", 1000);
  item->RemoveFromBagAndSortDir();
  Cycle(*discarded, RK_Checkout_ReadOnly, RK_Checkin_Discard);
  auto successor = Fresh("s2");
  successor->SetGuid(superseded->GetGuid());
  Enter(successor);
  EXPECT_FALSE(item->IsOnDisk() || discarded->IsOnDisk() || superseded->IsOnDisk());
  EXPECT_EQ(Files().size(), 2u);
  EXPECT_EQ(bag->GetCurrentDiskCacheSize(), size);
}

bool Worth(std::uint32_t size, const boost::posix_time::time_duration& computeTime) {
  auto item = rktest::TestStuff::Make(size);
  return RK_TEST_Access::WorthWritingToDiskCache(*item, computeTime);
}

TEST(PacingTest, WorthWritingNeedsMoreComputeTimeThanTheReadBackEstimateFromTheSpeedAverage) {
  double expected = 536870912.0;
  ASSERT_EQ(RK_TEST_DiskSpeedAverage(), expected);
  // 2^29 bytes at 2^29 bytes/s: one second to read back.
  EXPECT_FALSE(Worth(536870912u, milliseconds(1000)));
  EXPECT_TRUE(Worth(536870912u, milliseconds(1001)));
  // Small items: one millisecond is the least a read costs, in whole milliseconds.
  EXPECT_TRUE(Worth(1000u, milliseconds(2)));
  EXPECT_FALSE(Worth(1000u, microseconds(1999)));
  // The multiplier scales the estimate.
  RK_TEST_SetProclivityMultiplier(2.0);
  EXPECT_FALSE(Worth(536870912u, milliseconds(2000)));
  EXPECT_TRUE(Worth(536870912u, milliseconds(2001)));

  RK_TEST_OfferDiskSpeedSample(true, 1000, 0.0);  // no time, no sample
  EXPECT_EQ(RK_TEST_DiskSpeedSamples(), 0);
  // Writes seed the average: 20 are taken, the rest ignored.
  for (int i = 0; i < 25; ++i) RK_TEST_OfferDiskSpeedSample(true, 50000000, 0.5);  // 1e8 B/s
  for (int i = 0; i < 20; ++i) expected = 0.9 * expected + 0.1 * 1e8;
  EXPECT_DOUBLE_EQ(RK_TEST_DiskSpeedAverage(), expected);
  EXPECT_EQ(RK_TEST_DiskSpeedSamples(), 20);
  // Reads always count.
  RK_TEST_OfferDiskSpeedSample(false, 100000000, 0.5);  // 2e8 B/s
  expected = 0.9 * expected + 0.1 * 2e8;
  EXPECT_DOUBLE_EQ(RK_TEST_DiskSpeedAverage(), expected);
  // At the cap: dropped. Just below: taken.
  RK_TEST_SetSpeedAverageCap(1e8);
  RK_TEST_OfferDiskSpeedSample(false, 50000000, 0.5);
  EXPECT_EQ(RK_TEST_DiskSpeedSamples(), 21);
  RK_TEST_OfferDiskSpeedSample(false, 49999999, 0.5);
  expected = 0.9 * expected + 0.1 * 99999998.0;
  EXPECT_DOUBLE_EQ(RK_TEST_DiskSpeedAverage(), expected);
}

bool Suspended() {
  return RK_TEST_BackgroundExecutor()->Snapshot().suspended;
}

using PauseTest = rktest::DiskTest;  // on the test clock

TEST_F(PauseTest, PauseLastsUntilThreeQuietSecondsAndOutlivesNoExecutor) {
  rkhost::control::SetTestClock(100000);
  // The queued check resumes writes by itself, once three seconds have
  // passed since the last request; one that comes too early queues the
  // next from its own run.
  EXPECT_FALSE(Suspended());
  RK_DeprioritizeBackgroundWrites();
  EXPECT_TRUE(Suspended());
  EXPECT_TRUE(RK_TEST_ResumeCheckPending());
  rkhost::control::AdvanceTestClock(2000);
  RK_DeprioritizeBackgroundWrites();  // at 102000
  rkhost::control::AdvanceTestClock(2999);
  RK_TEST_RunResumeCheckNow();
  EXPECT_TRUE(Suspended());
  EXPECT_TRUE(RK_TEST_ResumeCheckPending());
  rkhost::control::AdvanceTestClock(1);  // 105000: 3 s after the second call
  RK_TEST_RunResumeCheckNow();
  EXPECT_FALSE(Suspended());
  EXPECT_FALSE(RK_TEST_ResumeCheckPending());

  // A check that finds the lock held (a deprioritising thread that saw it
  // pending and queued nothing) asks again.
  RK_DeprioritizeBackgroundWrites();
  RK_TEST_WithWriteControlLockHeld([] { RK_TEST_RunResumeCheckNow(); });
  EXPECT_TRUE(RK_TEST_ResumeCheckPending());
  rkhost::control::AdvanceTestClock(3000);
  RK_TEST_RunResumeCheckNow();
  EXPECT_FALSE(Suspended());

  // After stopping only the time is recorded: there is nothing to resume.
  RK_StopAllAsyncWork();
  rkhost::control::SetTestClock(7000);
  RK_DeprioritizeBackgroundWrites();
  EXPECT_EQ(RK_TEST_LastDeprioritizeTime(), 7000u);
  RK_TEST_CheckResumeBackgroundWrites();
  EXPECT_FALSE(RK_TEST_BackgroundExecutor());
}

}  // namespace
