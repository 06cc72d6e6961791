// The frame: the module's lifecycle and its global objects; the message
// table, user-visible reports (main thread only) and RK_Stuff's check-out
// state checks (conflicts test their codes and texts where they arise);
// trace sites, the clock, and the hit path's profiler scopes (how scopes record by
// volume, one log each, is tested under concurrency).
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/weak_ptr.hpp>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include "plinth/debug.h"
#include "plinth/threads.h"
#include "rkcache/testing.h"
#include "support/module_fixture.h"

namespace ctl = rkhost::control;
using rktest::ThrownCode;

namespace {

std::string Line(std::uint64_t thread, const std::string& category, int level, const char* operation,
                 const char* text) {
  return "<" + std::to_string(thread) + "> <" + category + "> <" + std::to_string(level) + "> " +
         JOT_convertMesg(operation, "%s", text) + "\r\n";
}

using FrameProfile = rktest::ModuleTest;

}  // namespace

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

TEST(FrameClock, ReadsUniversalTimeToTheMicrosecond) {
  namespace pt = boost::posix_time;
  const pt::ptime before = pt::microsec_clock::universal_time();
  const pt::ptime now = RK_Now();
  const pt::ptime after = pt::microsec_clock::universal_time();
  // The module's clock may run a few microseconds apart from the system's,
  // and Boost reads Windows' clock only to its tick (up to 16 ms).
  EXPECT_GE(now, before - pt::milliseconds(20));
  EXPECT_LE(now, after + pt::milliseconds(20));
  // Not whole milliseconds: of ten readings apart, at least one has microseconds.
  bool microseconds = false;
  for (int i = 0; i < 10 && !microseconds; ++i) {
    microseconds = RK_Now().time_of_day().fractional_seconds() % 1000 != 0;
    std::this_thread::sleep_for(std::chrono::microseconds(37));
  }
  EXPECT_TRUE(microseconds);
}

TEST(FrameErrors, MessageTableHasItsCountKeysAndTerminator) {
  ASSERT_NE(RK_G_zref, nullptr);
  EXPECT_STREQ(RK_G_zref->moduleKey, "RK");
  ASSERT_EQ(RK_G_zref->count, 28);
  // Index N is the entry keyed N: the host finds texts by position.
  for (int i = 0; i < 27; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "$$$/VX/RK/LStr/%04d=", i);
    ASSERT_NE(RK_G_zref->entries[i].keyAndText, nullptr) << i;
    EXPECT_EQ(std::string(RK_G_zref->entries[i].keyAndText).rfind(key, 0), 0u) << i;
  }
  const HK_LStrEntry& terminator = RK_G_zref->entries[27];
  EXPECT_EQ(terminator.keyAndText, nullptr);
  EXPECT_EQ(std::vector<std::intptr_t>(terminator.slots, terminator.slots + 3),
            (std::vector<std::intptr_t>{-1, -1, 0}));

  // The texts the module looks up, markup kept and translator notes cut off, are
  // checked where it shows them: CheckoutTest (11, 12, 19, 22), LayoutTest (23).
}

// Which thread is main is asked at every report, never remembered.
TEST(FrameErrors, ReportsFollowTheThreadThatIsMainNow) {
  ctl::MakeCurrentThreadMain();
  rktest::TestStuffPtr item = rktest::TestStuff::Make();
  const auto notCheckedOut = [&] { RK_TEST_Access::ThrowIfCheckedOutLessThan(*item, 1); };
  ctl::ClearCaptured();
  EXPECT_EQ(ThrownCode(notCheckedOut), 0x3A04);
  std::thread([&] {
    ctl::MakeCurrentThreadMain();
    EXPECT_EQ(ThrownCode(notCheckedOut), 0x3A04);
  }).join();
  EXPECT_EQ(ThrownCode(notCheckedOut), 0x3A04);
  // One report from each thread while it was main; none after that.
  EXPECT_EQ(rktest::ReportDetails(),
            std::vector<std::string>(2, "can#{rsquo}t convert to writeable when not checked out"));
}

TEST(Stuff, CheckoutChecksCompareUnsigned) {
  rkhost::control::MakeCurrentThreadMain();
  rktest::TestStuffPtr item = rktest::TestStuff::Make();
  const struct {
    std::uint32_t count;
    bool lessThan;  // else moreThan
    int n, code;
  } cases[] = {
      {3, true, 3, -1},      {3, true, 4, 0x3A04}, {3, true, -1, 0x3A04},  // -1 compares as the largest count
      {1, false, 0, 0x3A03}, {1, false, 1, -1},    {0xFFFFFFFFu, false, -1, -1},
  };
  for (const auto& c : cases) {
    RK_TEST_Access::SetCheckoutCount(*item, c.count);
    EXPECT_EQ(ThrownCode([&] {
                c.lessThan ? RK_TEST_Access::ThrowIfCheckedOutLessThan(*item, c.n)
                           : RK_TEST_Access::ThrowIfCheckedOutMoreThan(*item, c.n);
              }),
              c.code)
        << "count " << c.count << (c.lessThan ? " < " : " > ") << c.n;
  }
  RK_TEST_Access::SetCheckoutCount(*item, 1);
  EXPECT_EQ(ThrownCode([&] { RK_TEST_Access::ThrowIfCheckedOutWriteable(*item); }), -1);
  RK_TEST_Access::SetCheckedOutWriteable(*item, true);
  EXPECT_EQ(ThrownCode([&] { RK_TEST_Access::ThrowIfCheckedOutWriteable(*item); }), 0x3A03);
  RK_TEST_Access::SetCheckedOutWriteable(*item, false);
  RK_TEST_Access::SetCheckoutCount(*item, 0);
}

TEST(FrameTrace, SitesFollowTheSettingsOnceTheChangeCountMoves) {
  rktest::TraceLines lines;
  const std::uint64_t self = plinth::threads::GetCurrentThreadID();
  RK_TEST_TraceSite(RK_TEST_Trace_Stuff10, "RK_Stuff::EnsureInMemory", "pre-prep");
  EXPECT_TRUE(lines.Take().empty());

  // Sites inherit the "*" setting for categories without their own, and a
  // category switched off on purpose stays off.
  plinth::debug::SetTraceLevel("*", 10);
  plinth::debug::SetTraceLevel("RK_Stuff", -1);
  RK_TEST_TraceSite(RK_TEST_Trace_DiskCache6, "op", "inherited");
  RK_TEST_TraceSite(RK_TEST_Trace_Stuff10, "op", "off");
  EXPECT_EQ(lines.Take(), std::vector<std::string>{Line(self, "DiskCache", 6, "op", "inherited")});
  plinth::debug::SetTraceLevel("*", -1);

  // Switched on while running: the very next call sees it.
  const std::uint64_t countBefore = plinth::debug::TraceChangeCount();
  plinth::debug::SetTraceLevel("RK_Stuff", 10);
  ASSERT_NE(plinth::debug::TraceChangeCount(), countBefore);
  RK_TEST_TraceSite(RK_TEST_Trace_Stuff10, "RK_Stuff::EnsureInMemory", "pre-prep");
  RK_TEST_TraceSite(RK_TEST_Trace_DiskCache5, "RK_Bag::PurgeDiskCaches", "start");
  EXPECT_EQ(lines.Take(),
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
  EXPECT_EQ(lines.Take(), std::vector<std::string>{Line(other, "DiskCache", 5, "purge", "five")});
  plinth::debug::SetTraceLevel("DiskCache", -1);
  plinth::debug::SetTraceLevel("RK_Stuff", -1);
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
