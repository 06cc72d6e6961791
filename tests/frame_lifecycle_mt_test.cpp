// The cache lock across threads, and RK_StopAllAsyncWork against a task
// that is running on the background executor.

#include <atomic>
#include <boost/make_shared.hpp>
#include <chrono>
#include <future>

#include "rkcache/testing.h"
#include "support/module_fixture.h"

// Another thread never gets in while this one holds the lock, however deep:
// the count each holder sees is its own nesting alone. Stopping waits for a
// running task, and what it submits meanwhile is dropped (what the executor
// drops at a cancel is tested with the executor).
using FrameLifecycleMt = rktest::ModuleTest;

TEST_F(FrameLifecycleMt, GuardsExcludeOtherThreadsAndStopWaitsForTheRunningTask) {
  std::atomic<bool> acquired{false};
  std::thread other;
  {
    RK_ScCacheLock outer;
    { RK_ScCacheLock inner; }
    other = std::thread([&] {
      RK_ScCacheLock lock;
      acquired = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(acquired.load());  // the inner guard's end released nothing
  }
  other.join();

  std::atomic<int> wrongCounts{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        RK_ScCacheLock outer;
        {
          RK_ScCacheLock inner;
          if (RK_TEST_CacheLockHolds() != 2u) ++wrongCounts;
        }
        if (RK_TEST_CacheLockHolds() != 1u) ++wrongCounts;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrongCounts.load(), 0);
  EXPECT_EQ(RK_TEST_CacheLockHolds(), 0u);

  boost::shared_ptr<plinth::threads::AsyncThreadedExecutor> executor = RK_TEST_BackgroundExecutor();
  std::promise<void> started;
  std::promise<void> gate;
  std::shared_future<void> gateOpen = gate.get_future().share();
  std::atomic<bool> finished{false};
  auto resubmittedRuns = boost::make_shared<std::atomic<int>>(0);
  // Like a disk cache scan that reschedules itself when it ends.
  executor->Submit(
      [&, executor, resubmittedRuns] {
        started.set_value();
        gateOpen.wait();
        executor->Submit([resubmittedRuns] { ++*resubmittedRuns; }, 0);
        finished = true;
      },
      0);
  started.get_future().wait();

  std::atomic<bool> stopReturned{false};
  std::atomic<bool> finishedWhenStopReturned{false};
  std::thread stopper([&] {
    RK_StopAllAsyncWork();
    finishedWhenStopReturned = finished.load();
    stopReturned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(stopReturned.load());
  gate.set_value();
  stopper.join();
  EXPECT_TRUE(finishedWhenStopReturned.load());
  EXPECT_EQ(executor->Snapshot().ready, 0u);
  EXPECT_EQ(resubmittedRuns->load(), 0);
}
