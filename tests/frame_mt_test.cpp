// The frame from many threads at once: the cache lock, RK_StopAllAsyncWork
// against a task running on the background executor, and profiler scopes
// and trace sites (one log per scope, no lost intervals, trace caches that
// settle on the last setting).
#include <atomic>
#include <boost/make_shared.hpp>
#include <chrono>
#include <future>
#include <map>
#include <tuple>

#include "plinth/debug.h"
#include "rkcache/testing.h"
#include "support/module_fixture.h"

using FrameLifecycleMt = rktest::ModuleTest;

// Another thread never gets in while this one holds the lock, however deep:
// the count each holder sees is its own nesting alone. Stopping waits for a
// running task, and what it submits meanwhile is dropped (what the executor
// drops at a cancel is tested with the executor).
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
  rktest::RunThreads(4, [&](int) {
    for (int i = 0; i < 2000; ++i) {
      RK_ScCacheLock outer;
      {
        RK_ScCacheLock inner;
        if (RK_TEST_CacheLockHolds() != 2u) ++wrongCounts;
      }
      if (RK_TEST_CacheLockHolds() != 1u) ++wrongCounts;
    }
  });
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

// A scope records only when profiling is on at or above its volume (six
// have volume 6, the others 7 and 9); first used on many threads at once,
// each scope still gets one log, and no interval is lost. Meanwhile the
// same threads trace while the trace setting flips.
TEST(FrameDiagnosticsMt, ScopesLogOnceEachAndTraceCachesSettleHoweverManyThreadsStart) {
  plinth::debug::CodeProfilerManager& manager = plinth::debug::CodeProfilerManager::Get();
  const auto openEveryScope = [] {
    for (int s = 0; s < 8; ++s) RK_TEST_ProfileScope(s);
  };
  // Name: logs of that name, intervals recorded, volume.
  const auto logs = [&] {
    std::map<std::string, std::tuple<int, std::uint64_t, int>> byName;
    for (const auto& log : manager.Logs()) {
      auto& [count, intervals, volume] = byName[log->Name()];
      ++count;
      intervals += log->Count();
      volume = log->Volume();
    }
    return byName;
  };
  rktest::TraceLines lines;
  // Off, or on below every scope's volume: no log is made.
  manager.SetProfilingVolume(9);
  openEveryScope();
  manager.SetConditionalProfiling(true);
  manager.SetProfilingVolume(5);
  openEveryScope();
  EXPECT_TRUE(logs().empty());

  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  manager.SetProfilingVolume(9);
  std::atomic<bool> go{false}, stop{false};
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int r = 0; r < kRounds; ++r) {
        openEveryScope();
        RK_TEST_TraceSite(RK_TEST_Trace_DiskCache5, "op", "busy");
      }
      ++finished;
      while (!stop.load()) RK_TEST_TraceSite(RK_TEST_Trace_DiskCache5, "op", "busy");
    });
  }
  go = true;
  // The last setting lands while the threads still trace.
  for (int i = 0; i < 200 || finished.load() < kThreads; ++i)
    plinth::debug::SetTraceLevel("DiskCache", i % 2 ? 5 : -1);
  plinth::debug::SetTraceLevel("DiskCache", -1);
  stop = true;
  for (std::thread& t : threads) t.join();
  for (const std::string& line : lines.Take()) ASSERT_NE(line.find("> <DiskCache> <5> "), std::string::npos);

  // Off at the end: however the threads raced, the site stays off; on again,
  // it is on. (Another thread's view is checked in the single-threaded test.)
  RK_TEST_TraceSite(RK_TEST_Trace_DiskCache5, "op", "after");
  EXPECT_TRUE(lines.Take().empty());
  plinth::debug::SetTraceLevel("DiskCache", 5);
  RK_TEST_TraceSite(RK_TEST_Trace_DiskCache5, "op", "after");
  EXPECT_EQ(lines.Take().size(), 1u);

  // At 6 only the volume-6 scopes record; switched off, none does.
  manager.SetProfilingVolume(6);
  openEveryScope();
  manager.SetConditionalProfiling(false);
  openEveryScope();
  const auto byName = logs();
  ASSERT_EQ(byName.size(), 8u);
  for (const auto& [name, entry] : byName) {
    const auto& [count, intervals, volume] = entry;
    EXPECT_EQ(count, 1) << name;
    EXPECT_EQ(intervals, std::uint64_t(kThreads) * kRounds + (volume <= 6 ? 1 : 0)) << name;
  }
}
