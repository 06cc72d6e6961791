// RK_Stuff's check-out state checks, on an item with only the base answers.
#include "support/module_fixture.h"

namespace {

using rktest::ThrownCode;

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
