// Executors and QueueOnlyOnce: limits, delays, suspend, cancel, idle waits,
// and submitters racing each other and a cancel (timing is observed through
// Snapshot and ExpediteDelayed, never by long sleeps); fault rules under
// concurrent use, where every operation is counted once.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "plinth/control.h"
#include "plinth/files.h"
#include "plinth/streams.h"
#include "plinth/text.h"
#include "plinth/threads.h"
#include "support/temp_dir.h"

namespace {

namespace control = plinth::control;
using namespace plinth::filesupport;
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

TEST(PlinthExecutor, SubExecutorKeepsItsLimitSuspendHoldsWhatHasNotStartedAndDelaysPass) {
  auto ex = NewSub(2);
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::atomic<int> now{0}, overLimit{0}, ran{0};
  for (int i = 0; i < 6; ++i)
    ex->Submit(
        [&] {
          if (++now > 2) ++overLimit;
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
  EXPECT_EQ(overLimit.load(), 0);

  // Delays really pass (the module's own tests expedite them; that a long
  // delay does not run early is checked with QueueOnlyOnce).
  std::atomic<bool> delayedRan{false};
  Clock::time_point started;
  const auto submitted = Clock::now();
  ex->Submit(
      [&] {
        started = Clock::now();
        delayedRan = true;
      },
      30);
  ASSERT_TRUE(PollUntil([&] { return delayedRan.load(); }));
  EXPECT_GE(started - submitted, std::chrono::milliseconds(30));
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
  // Every task is destroyed at idle, run or not, so none can start later.
  EXPECT_EQ(ran.use_count(), 1);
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

TEST(PlinthFilesMt, FaultRulesCountExactlyAcrossThreads) {
  rktest::TempDir tmp;
  control::FailOperation(control::Operation::kWrite, EIO, 100, 50);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      OPlatformByteStream out(false, File(tmp.AsDir(), plinth::utility::UTF8to16(std::to_string(t))),
                              kStreamWrite);
      for (int i = 0; i < 100; ++i) {
        try {
          out.Write('x');
        } catch (const io_error& e) {
          failures += e.Code() == EIO;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 50);
  EXPECT_EQ(control::FaultsFired(), 50u);
}

}  // namespace
