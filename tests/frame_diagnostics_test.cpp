// Trace sites: lines appear only for enabled categories and levels, a change
// takes effect once the trace change count moves, and the line has its
// fixed form. The hit path records into its profiler scopes (how scopes
// record, by volume and one log each, is tested under concurrency).

#include <map>
#include <utility>

#include "plinth/debug.h"
#include "plinth/threads.h"
#include "rkcache/testing.h"
#include "support/module_fixture.h"

namespace {

std::string Line(std::uint64_t thread, const std::string& category, int level, const char* operation,
                 const char* text) {
  return "<" + std::to_string(thread) + "> <" + category + "> <" + std::to_string(level) + "> " +
         JOT_convertMesg(operation, "%s", text) + "\r\n";
}

using FrameProfile = rktest::ModuleTest;

}  // namespace

TEST(FrameTrace, SitesFollowTheSettingsOnceTheChangeCountMoves) {
  std::vector<std::string> lines;  // every site below runs on this thread or a joined one
  plinth::debug::SetTraceSink([&](const std::string& text) { lines.push_back(text); });
  const auto take = [&] { return std::exchange(lines, {}); };
  const std::uint64_t self = plinth::threads::GetCurrentThreadID();
  RK_TEST_TraceSite(RK_TEST_Trace_Stuff10, "RK_Stuff::EnsureInMemory", "pre-prep");
  EXPECT_TRUE(take().empty());

  // Sites inherit the "*" setting for categories without their own, and a
  // category switched off on purpose stays off.
  plinth::debug::SetTraceLevel("*", 10);
  plinth::debug::SetTraceLevel("RK_Stuff", -1);
  RK_TEST_TraceSite(RK_TEST_Trace_DiskCache6, "op", "inherited");
  RK_TEST_TraceSite(RK_TEST_Trace_Stuff10, "op", "off");
  EXPECT_EQ(take(), std::vector<std::string>{Line(self, "DiskCache", 6, "op", "inherited")});
  plinth::debug::SetTraceLevel("*", -1);

  // Switched on while running: the very next call sees it.
  const std::uint64_t countBefore = plinth::debug::TraceChangeCount();
  plinth::debug::SetTraceLevel("RK_Stuff", 10);
  ASSERT_NE(plinth::debug::TraceChangeCount(), countBefore);
  RK_TEST_TraceSite(RK_TEST_Trace_Stuff10, "RK_Stuff::EnsureInMemory", "pre-prep");
  RK_TEST_TraceSite(RK_TEST_Trace_DiskCache5, "RK_Bag::PurgeDiskCaches", "start");
  EXPECT_EQ(take(),
            std::vector<std::string>{Line(self, "RK_Stuff", 10, "RK_Stuff::EnsureInMemory", "pre-prep")});

  // Lowered, a site falls silent; a category enabled at 5 takes level 5 but
  // not 6, and another thread's line names that thread.
  plinth::debug::SetTraceLevel("RK_Stuff", 9);
  plinth::debug::SetTraceLevel("DiskCache", 5);
  RK_TEST_TraceSite(RK_TEST_Trace_Stuff10, "op", "lowered");
  std::uint64_t other = 0;
  std::thread([&] {
    other = plinth::threads::GetCurrentThreadID();
    RK_TEST_TraceSite(RK_TEST_Trace_DiskCache5, "purge", "five");
    RK_TEST_TraceSite(RK_TEST_Trace_DiskCache6, "purge", "six");
  }).join();
  ASSERT_NE(other, self);
  EXPECT_EQ(take(), std::vector<std::string>{Line(other, "DiskCache", 5, "purge", "five")});
  plinth::debug::SetTraceLevel("DiskCache", -1);
  plinth::debug::SetTraceLevel("RK_Stuff", -1);
  plinth::debug::SetTraceSink({});
}

TEST_F(FrameProfile, TheHitPathRecordsIntoItsScopes) {
  plinth::debug::CodeProfilerManager& manager = plinth::debug::CodeProfilerManager::Get();
  manager.SetConditionalProfiling(true);
  manager.SetProfilingVolume(7);
  auto item = Enter(rktest::TestStuff::Make());
  {
    RK_ScCheckout receipt;
    ASSERT_EQ(receipt.FindAndCheckout(item.get(), RK_Checkout_ReadOnly), RK_CheckoutResult_CheckedOut);
  }
  manager.SetConditionalProfiling(false);
  std::map<std::string, std::uint64_t> counts;
  for (const auto& log : manager.Logs()) counts[log->Name()] += log->Count();
  EXPECT_EQ(counts, (std::map<std::string, std::uint64_t>{{"VX.render.RK_SortDir::AddStuff", 1},
                                                          {"VX.render.RK_SortDir::FindAndCheckout", 1},
                                                          {"VX.render.RK_Stuff::Checkout", 1},
                                                          {"VX.render.RK_Stuff::Checkin", 1}}));
}
