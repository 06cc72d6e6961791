// Check-out and check-in of single items: conflicts, flags, check-in flags
// (read-backs: CacheFileTest).
#include <tuple>

#include "support/module_fixture.h"

namespace {

using rktest::TestStuff;
using rktest::TestStuffPtr;
using rktest::ThrownCode;

constexpr int kReadOnly = RK_Checkout_ReadOnly;
constexpr int kWriteable = 0;
const char* const kMsg11 = "cached item already checked-out read/write";
const char* const kMsg12 = "cannot check-out read/write already checked-out item";
const char* const kMsg19 = "cannot reference an ID which is not checked out";
const char* const kMsg22 = "can#{rsquo}t convert to writeable when not checked out";

class CheckoutTest : public rktest::ModuleTest {
 protected:
  std::vector<int> codes;
  void Code(const std::function<void()>& f) { codes.push_back(ThrownCode(f)); }
};

TEST_F(CheckoutTest, ConflictsThrowTheirCodesAndReportOnlyOnTheMainThread) {
  TestStuffPtr item = Enter(TestStuff::Make());
  ASSERT_EQ(item->Checkout(kReadOnly), RK_CheckoutResult_CheckedOut);
  ASSERT_EQ(item->Checkout(kReadOnly), RK_CheckoutResult_CheckedOut);
  Code([&] { item->Checkout(kWriteable); });
  Code([&] { item->ConvertToWriteable(); });
  item->Checkin(0, {});
  item->ConvertToWriteable();
  EXPECT_FALSE(Indexed(*item));
  Code([&] { item->Checkout(kReadOnly); });
  Code([&] { item->Checkout(kWriteable); });
  Code([&] { item->ConvertToWriteable(); });
  item->Checkin(0, {});
  EXPECT_TRUE(Indexed(*item));
  Code([&] { item->ConvertToWriteable(); });
  // A check-in without a check-out changes nothing.
  const auto lastUse = item->GetLastUseTime();
  Code([&] { item->Checkin(0, {}); });
  EXPECT_EQ(item->GetCheckoutCount(), 0u);
  EXPECT_EQ(item->GetLastUseTime(), lastUse);
  EXPECT_EQ(codes, (std::vector<int>{0x3A03, 0x3A03, 0x3A03, 0x3A03, 0x3A03, 0x3A04, 0x3A04}));
  EXPECT_EQ(rktest::ReportDetails(),
            (std::vector<std::string>{kMsg12, kMsg12, kMsg11, kMsg11, kMsg11, kMsg22, kMsg19}));

  rkhost::control::ClearCaptured();
  ASSERT_EQ(item->Checkout(kReadOnly), RK_CheckoutResult_CheckedOut);
  TestStuffPtr held = Enter(TestStuff::Make());
  ASSERT_EQ(held->Checkout(kWriteable), RK_CheckoutResult_CheckedOut);
  for (bool render : {true, false}) {
    codes.clear();
    rktest::OnThread(render, [&] {
      TestStuffPtr fresh = TestStuff::Make();
      Code([&] { item->Checkout(kWriteable); });
      Code([&] { held->Checkout(kReadOnly); });
      Code([&] { fresh->ConvertToWriteable(); });
      Code([&] { fresh->Checkin(0, {}); });
    });
    EXPECT_EQ(codes, (std::vector<int>{0x3A03, 0x3A03, 0x3A04, 0x3A04})) << "render thread: " << render;
  }
  EXPECT_TRUE(rktest::ReportDetails().empty());
  item->Checkin(0, {});
  held->Checkin(0, {});
}

TEST_F(CheckoutTest, FlagsDecideWhichItemsCanBeCheckedOutAndExceptionsLeaveTheCountAsItWas) {
  // onDisk: on disk, not in memory, no file to read, so a read fails (ReceiptTest.WasOnDisk
  // has its OnlyIfInMemory and DontRead answers). empty: neither.
  TestStuffPtr onDisk = Enter(Make("disk", 100, false));
  onDisk->SetOnDisk(true);
  TestStuffPtr empty = Enter(Make("empty", 100, false));
  empty->SetOnDisk(false);
  for (const auto& [item, flags, result] : std::vector<std::tuple<TestStuffPtr, int, int>>{
           {onDisk, kReadOnly | RK_Checkout_EvenIfNotInMemory, RK_CheckoutResult_NotCheckedOut},
           {empty, kReadOnly, RK_CheckoutResult_NotCheckedOut},
           {empty, kReadOnly | RK_Checkout_DontRead, RK_CheckoutResult_NotCheckedOut},
           {empty, kReadOnly | RK_Checkout_EvenIfNotInMemory, RK_CheckoutResult_CheckedOut}}) {
    EXPECT_EQ(item->Checkout(flags), result) << item->Name() << " flags " << flags;
    if (result == RK_CheckoutResult_CheckedOut) item->Checkin(RK_Checkin_KeepLastUse, {});
  }

  // A failed writeable check-out leaves the item at its place in the group.
  auto twin = TestStuff::Make(100, true);
  twin->SetGuid(onDisk->GetGuid());
  twin->SetCanSatisfy([](const RK_Stuff*) { return false; });
  Enter(twin);
  EXPECT_EQ(onDisk->Checkout(kWriteable), RK_CheckoutResult_NotCheckedOut);
  EXPECT_EQ(Group(*onDisk), (std::vector<RK_Stuff*>{onDisk.get(), twin.get()}));

  // Exceptions leave the count and the references as they were.
  const auto references = empty->RefCountForDiagnostics();
  // IsOnDisk is asked after the count went up, IsInMemory before it.
  for (const int code : {4321, 1234}) {
    empty->SetThrowFromIsOnDisk(code == 4321 ? code : 0);
    empty->SetThrowFromIsInMemory(code == 1234 ? code : 0);
    EXPECT_EQ(ThrownCode([&] { empty->Checkout(kReadOnly); }), code);
    EXPECT_EQ(empty->GetCheckoutCount(), 0u);
    EXPECT_EQ(empty->RefCountForDiagnostics(), references);
  }
  empty->SetThrowFromIsInMemory(0);
  EXPECT_TRUE(Indexed(*empty));
}

TEST_F(CheckoutTest, CheckinFlagsKeepLastUseDiscardAndFreeMemoryAndTheLastCheckinDestroysAnUnheldItem) {
  TestStuffPtr a = Enter(Make("a", 10));
  TestStuffPtr b = Enter(Make("b", 10));
  const auto cycle = [](const TestStuffPtr& item, int flags) {
    ASSERT_EQ(item->Checkout(kReadOnly), RK_CheckoutResult_CheckedOut);
    item->Checkin(flags, {});
  };
  const auto stampA = a->GetLastUseTime();
  cycle(a, RK_Checkin_KeepLastUse);
  EXPECT_EQ(a->GetLastUseTime(), stampA);
  EXPECT_EQ(Order(), (std::vector<RK_Stuff*>{a.get(), b.get()}));
  cycle(a, 0);  // a use: to the young end
  EXPECT_EQ(Order(), (std::vector<RK_Stuff*>{b.get(), a.get()}));

  // FreeMemory keeps an item that is also on disk, and drops one in memory only.
  a->SetOnDisk(true);
  cycle(a, RK_Checkin_FreeMemory);
  EXPECT_FALSE(a->IsInMemory());
  cycle(b, RK_Checkin_FreeMemory | RK_Checkin_WriteNow);
  EXPECT_EQ(Order(), std::vector<RK_Stuff*>{a.get()});
  EXPECT_FALSE(Indexed(*b));

  // Discard wins over FreeMemory: the item leaves, frees its memory, and dies.
  // x, never entered, outlives the host's reference until its last check-in.
  TestStuffPtr c = Enter(Make("c", 10));
  c->SetOnDisk(true);
  TestStuffPtr x = Make("x", 10);
  ASSERT_EQ(x->Checkout(kWriteable), RK_CheckoutResult_CheckedOut);
  RK_Stuff* const raw = x.get();
  journal->Clear();
  x.reset();
  cycle(c, RK_Checkin_Discard | RK_Checkin_FreeMemory);
  EXPECT_EQ(Order(), std::vector<RK_Stuff*>{a.get()});
  c.reset();
  raw->Checkin(0, {});
  EXPECT_EQ(journal->Events(), (std::vector<std::string>{"c:FreeMemory", "c:destroyed", "x:destroyed"}));
}

}  // namespace
