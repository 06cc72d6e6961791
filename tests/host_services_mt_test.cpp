// Many threads reporting, logging and reading while the controls change:
// nothing is lost, nothing is counted twice, and each thread's quietness
// stays its own.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "host/control.h"
#include "host/hk.h"

namespace ctl = rkhost::control;

namespace {

// Every report present once, in each thread's order, with that thread's
// quietness. (Tracked memory from many threads is counted in the bag's
// concurrency test.)
TEST(HostServicesConcurrency, ReportsLogsAndReadsFromManyThreadsWhileTheControlsChange) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 1500;
  ctl::ClearCaptured();
  ctl::ClearPreferences();
  ctl::SetLogLevel(10);
  ctl::SetLogSink([](const std::string&) {});
  char systemName[64];
  ASSERT_EQ(0, HK_GetComputerName(sizeof systemName, systemName));

  std::atomic<bool> stop{false};
  std::thread changer([&] {
    for (int i = 0; !stop.load(); i = (i + 1) % 300) {
      ctl::SetComputerName(std::string("host-") + std::to_string(i));
      ctl::SetPreference("S", "K", std::to_string(i));
      ctl::SetLogSink([](const std::string&) {});
      ctl::MakeCurrentThreadMain();
    }
  });
  std::atomic<int> ready{0}, badReads{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const bool quiet = t % 2 == 1;
      if (quiet) {
        EXPECT_EQ(0, HK_StartQuietErrorsOnCurrentThread(true));
      }
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      char name[64];
      for (int i = 0; i < kRounds; ++i) {
        HKp_ReportErrString(0x3A0000, t, std::to_string(i).c_str());
        // A reader sees the system's name or one whole override, never a mix.
        if (HK_GetComputerName(sizeof name, name) != 0 ||
            (std::string(name) != systemName && std::string(name).rfind("host-", 0) != 0))
          ++badReads;
        std::int32_t v = -2;
        if (ST_GetTextPrefLong(ST_GetPrefHandle(0), "S", "K", -1, &v) != 0 || v < -1 || v >= 300) ++badReads;
        JOT_Log(10, "RK", "T", "line");
        EXPECT_FALSE(HK_IsOnMainThread());
      }
      if (quiet) HK_EndQuietErrorsOnCurrentThread();
    });
  }
  for (std::thread& th : threads) th.join();
  stop = true;
  changer.join();

  EXPECT_EQ(0, badReads.load());
  const ctl::Captured c = ctl::Snapshot();
  ASSERT_EQ(static_cast<std::size_t>(kThreads * kRounds), c.errorReports.size());
  std::vector<int> next(kThreads, 0);
  for (const ctl::ErrorReport& r : c.errorReports) {
    ASSERT_GE(r.number, 0);
    ASSERT_LT(r.number, kThreads);
    EXPECT_EQ(std::to_string(next[r.number]), r.detail);
    EXPECT_EQ(r.number % 2 == 1, r.suppressed);
    ++next[r.number];
  }
  // One line per report and one per JOT_Log.
  EXPECT_EQ(static_cast<std::size_t>(2 * kThreads * kRounds), c.logLines.size());
  ctl::SetLogSink({});
  ctl::SetComputerName(std::nullopt);
  ctl::ClearPreferences();
}

}  // namespace
