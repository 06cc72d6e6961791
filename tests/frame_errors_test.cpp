// The localised message table as the host's string service reads it, and
// user-visible reports (main thread only). Check-out conflicts test their
// codes and texts where they arise.
#include <cstdio>

#include "support/module_fixture.h"

namespace ctl = rkhost::control;
using rktest::ThrownCode;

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
