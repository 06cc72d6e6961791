// The localised message table as the host's string service reads it,
// user-visible reports (main thread only), and RK_Stuff's check-out state
// checks on an item with only the base answers. Check-out conflicts test
// their codes and texts where they arise.
#include <cstdio>

#include "support/module_fixture.h"

namespace ctl = rkhost::control;
using rktest::ThrownCode;

namespace {

// Implements only what every subclass must, so the base answers show.
class BareStuff : public RK_Stuff {
 public:
  std::uint32_t GetSizeInBytes() override { return 10; }
  bool FreeMemory() override { return false; }
  bool IsInMemory() override { return true; }

 protected:
  ~BareStuff() override = default;
};

}  // namespace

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
  boost::intrusive_ptr<RK_Stuff> item(new BareStuff);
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
