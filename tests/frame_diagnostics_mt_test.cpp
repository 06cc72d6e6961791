// Profiler scopes and trace sites used from many threads at once: one log
// per scope, no lost intervals, and trace caches that settle on the last
// setting.

#include <map>
#include <tuple>
#include <utility>

#include "plinth/debug.h"
#include "rkcache/testing.h"
#include "support/module_fixture.h"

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
  std::mutex mutex;
  std::vector<std::string> lines;
  plinth::debug::SetTraceSink([&](const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(text);
  });
  const auto take = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(lines, {});
  };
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
  for (const std::string& line : take()) ASSERT_NE(line.find("> <DiskCache> <5> "), std::string::npos);

  // Off at the end: however the threads raced, the site stays off; on again,
  // it is on. (Another thread's view is checked in the single-threaded test.)
  RK_TEST_TraceSite(RK_TEST_Trace_DiskCache5, "op", "after");
  EXPECT_TRUE(take().empty());
  plinth::debug::SetTraceLevel("DiskCache", 5);
  RK_TEST_TraceSite(RK_TEST_Trace_DiskCache5, "op", "after");
  EXPECT_EQ(take().size(), 1u);
  plinth::debug::SetTraceSink({});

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
