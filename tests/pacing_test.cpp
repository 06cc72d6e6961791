// Write pacing: the write-worthiness threshold, the disk-speed average and
// the pause of background writes (on the host's test clock).
#include "rkcache/testing.h"
#include "support/module_fixture.h"

namespace {

using boost::posix_time::microseconds;
using boost::posix_time::milliseconds;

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

TEST(PacingTest, PauseLastsUntilThreeQuietSecondsAndOutlivesNoExecutor) {
  rkhost::control::UseTestClock(true);
  rkhost::control::SetTestClock(100000);
  RK_Birth(false);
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
  RK_Death();
  rkhost::control::UseTestClock(false);
}

}  // namespace
