// Executors and QueueOnlyOnce: limits, delays, suspend, cancel, idle waits,
// and submitters racing each other and a cancel. Timing is observed through
// Snapshot and ExpediteDelayed, never by long sleeps.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "plinth/threads.h"

namespace {

using namespace plinth::threads;
using Clock = std::chrono::steady_clock;

// Short bounded polling for a background task's effect.
bool PollUntil(const std::function<bool()>& done) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

boost::shared_ptr<AsyncThreadedExecutor> NewSub(int limit) {
  return CreateSubExecutor(CreateIOBoundExecutor(), limit);
}

TEST(PlinthExecutor, SubExecutorKeepsItsLimitAndSuspendHoldsWhatHasNotStarted) {
  auto ex = NewSub(2);
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::atomic<int> now{0}, max{0}, ran{0};
  for (int i = 0; i < 6; ++i)
    ex->Submit(
        [&] {
          const int n = ++now;
          for (int m = max.load(); n > m && !max.compare_exchange_weak(m, n);) {
          }
          gate.wait();
          --now;
          ++ran;
        },
        0);
  ASSERT_TRUE(PollUntil([&] { return now.load() == 2; }));
  ex->Suspend();
  open.set_value();
  ex->WaitUntilIdle();  // the running two finish; queued tasks of a suspended executor do not count
  const ExecutorSnapshot s = ex->Snapshot();
  EXPECT_EQ(s.running, 0u);
  EXPECT_EQ(s.ready, 4u);
  EXPECT_EQ(ran.load(), 2);
  ex->Resume();
  ex->WaitUntilIdle();
  EXPECT_EQ(ran.load(), 6);
  EXPECT_EQ(max.load(), 2);
}

// Delays really pass (the module's own tests expedite them).
TEST(PlinthExecutor, DelayedTasksWaitTheirTime) {
  auto ex = NewSub(2);
  std::atomic<int> longRuns{0};
  std::atomic<bool> shortRan{false};
  ex->Submit([&] { ++longRuns; }, 60000);
  const auto submitted = Clock::now();
  Clock::time_point started;
  ex->Submit(
      [&] {
        started = Clock::now();
        shortRan = true;
      },
      30);
  ASSERT_TRUE(PollUntil([&] { return shortRan.load(); }));
  EXPECT_GE(started - submitted, std::chrono::milliseconds(30));
  EXPECT_EQ(longRuns.load(), 0);
  ex->Cancel();  // drops the long one, which names this frame's locals
}

TEST(PlinthExecutor, CancelDropsQueuedAndDelayedTasksWithoutRunningThem) {
  auto ex = NewSub(1);
  std::promise<void> started, open;
  ex->Submit(
      [&started, gate = open.get_future().share()] {
        started.set_value();
        gate.wait();
      },
      0);
  started.get_future().wait();
  // Held only by the tasks: its count shows how many are still alive.
  auto token = boost::make_shared<std::atomic<int>>(0);
  for (std::uint32_t delay : {0, 0, 50, 60000}) ex->Submit([token] { ++*token; }, delay);
  EXPECT_EQ(token.use_count(), 5);

  ex->Cancel();
  // Destroyed at the cancel, while the blocker still runs: dropped, not run.
  EXPECT_EQ(token.use_count(), 1);
  const ExecutorSnapshot s = ex->Snapshot();
  EXPECT_TRUE(s.cancelled);
  EXPECT_EQ(s.ready, 0u);
  EXPECT_TRUE(s.delayedMs.empty());

  ex->Submit([token] { ++*token; }, 0);
  EXPECT_EQ(token.use_count(), 1);  // later submissions are dropped at once
  ex->Resume();                     // resuming a cancelled executor starts nothing
  open.set_value();
  ex->WaitUntilIdle();
  EXPECT_EQ(token->load(), 0);
}

TEST(PlinthExecutor, CancelRacingSubmittersNeitherRunsNorLeaksDroppedTasks) {
  auto ex = NewSub(2);
  auto ran = boost::make_shared<std::atomic<int>>(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) ex->Submit([ran] { ++*ran; }, (t % 2 == 0) ? 0 : 5);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ex->Cancel();
  for (auto& t : threads) t.join();
  ex->WaitUntilIdle();
  const int ranAtIdle = ran->load();
  // Every task is destroyed, run or not; nothing starts after idle.
  EXPECT_EQ(ran.use_count(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ran->load(), ranAtIdle);
}

TEST(PlinthQueueOnlyOnce, OneRunPerQueueingNoneOnceDestroyedAndFreeAgainAfterACancel) {
  auto ex = NewSub(1);
  std::atomic<int> runs{0};
  auto q = boost::make_shared<QueueOnlyOnce>([&] { ++runs; }, ex, 60000);
  for (int i = 0; i < 3; ++i) q->Queue();
  EXPECT_TRUE(q->IsPending());
  EXPECT_EQ(ex->ExpediteDelayed(), 1u);
  ex->WaitUntilIdle();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(q->IsPending());

  // The pending run neither keeps a destroyed queue alive nor runs for it.
  auto gone = boost::make_shared<QueueOnlyOnce>([&] { ++runs; }, ex, 60000);
  gone->Queue();
  boost::weak_ptr<QueueOnlyOnce> weak = gone;
  gone.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(ex->ExpediteDelayed(), 1u);
  ex->WaitUntilIdle();
  EXPECT_EQ(runs.load(), 1);

  // Queued again once its run started; a run dropped by a cancelled
  // executor leaves the queue free again.
  q->Queue();
  EXPECT_TRUE(q->IsPending());
  ex->Cancel();
  EXPECT_FALSE(q->IsPending());
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
