// Check-out and check-in of single items: conflicts, flags, check-in flags;
// receipts: check-in on reuse and destruction, copies, release, swap, move,
// errors (read-backs: CacheFileTest); the subclass factory registry:
// registration and replacement, exact names, header bytes passed
// unchanged, and discarding by RK_Stuff::Death and RK_Death.
#include <boost/make_shared.hpp>
#include <stdexcept>
#include <tuple>

#include "support/file_stuff.h"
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
  codes.clear();
  rktest::OnThread(true, [&] {  // a render thread: to the module, any thread but the main one
    TestStuffPtr fresh = TestStuff::Make();
    Code([&] { item->Checkout(kWriteable); });
    Code([&] { held->Checkout(kReadOnly); });
    Code([&] { fresh->ConvertToWriteable(); });
    Code([&] { fresh->Checkin(0, {}); });
  });
  EXPECT_EQ(codes, (std::vector<int>{0x3A03, 0x3A03, 0x3A04, 0x3A04}));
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
  const auto stampA = a->GetLastUseTime();
  Cycle(*a, kReadOnly, RK_Checkin_KeepLastUse);
  EXPECT_EQ(a->GetLastUseTime(), stampA);
  EXPECT_EQ(Order(), (std::vector<RK_Stuff*>{a.get(), b.get()}));
  Cycle(*a, kReadOnly, 0);  // a use: to the young end
  EXPECT_EQ(Order(), (std::vector<RK_Stuff*>{b.get(), a.get()}));

  // FreeMemory keeps an item that is also on disk, and drops one in memory only.
  a->SetOnDisk(true);
  Cycle(*a, kReadOnly, RK_Checkin_FreeMemory);
  EXPECT_FALSE(a->IsInMemory());
  Cycle(*b, kReadOnly, RK_Checkin_FreeMemory | RK_Checkin_WriteNow);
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
  Cycle(*c, kReadOnly, RK_Checkin_Discard | RK_Checkin_FreeMemory);
  EXPECT_EQ(Order(), std::vector<RK_Stuff*>{a.get()});
  c.reset();
  raw->Checkin(0, {});
  EXPECT_EQ(journal->Events(), (std::vector<std::string>{"c:FreeMemory", "c:destroyed", "x:destroyed"}));
}

using ReceiptTest = rktest::ModuleTest;

TEST_F(ReceiptTest, ChecksInOnReuseAndDestructionNotAfterAFailedCheckoutOrConflictAndSwallowsErrors) {
  TestStuffPtr a = Enter(TestStuff::Make());
  TestStuffPtr b = Enter(TestStuff::Make());
  {
    RK_ScCheckout receipt(a.get(), kReadOnly);
    EXPECT_EQ(receipt.Checkout(a.get(), kReadOnly), RK_CheckoutResult_CheckedOut);
    EXPECT_EQ(a->GetCheckoutCount(), 1u);  // the first was checked in first
    EXPECT_EQ(receipt.Checkout(b.get(), kReadOnly), RK_CheckoutResult_CheckedOut);
    EXPECT_EQ(a->GetCheckoutCount(), 0u);
    EXPECT_EQ(receipt.FindAndCheckout(a.get(), kReadOnly), RK_CheckoutResult_CheckedOut);
    EXPECT_EQ(b->GetCheckoutCount(), 0u);
  }
  EXPECT_EQ(a->GetCheckoutCount(), 0u);

  // A failed check-out holds nothing, so its destructor checks nothing in.
  a->SetInMemory(false);
  {
    RK_ScCheckout receipt(a.get(), kReadOnly | RK_Checkout_OnlyIfInMemory);
    EXPECT_FALSE(receipt.DidCheckout());
    a->SetInMemory(true);
    ASSERT_EQ(a->Checkout(kReadOnly), RK_CheckoutResult_CheckedOut);  // someone else's
  }
  EXPECT_EQ(a->GetCheckoutCount(), 1u);
  a->Checkin(0, {});

  {
    RK_ScCheckout writer(a.get(), 0);
    EXPECT_EQ(ThrownCode([&] { RK_ScCheckout reader(a.get(), kReadOnly); }), 0x3A03);
    // A conflict in a lookup empties the receipt, which checked in what it held first.
    RK_ScCheckout holdsB(b.get(), kReadOnly);
    RK_ScCheckout reader(b.get(), kReadOnly);
    EXPECT_EQ(ThrownCode([&] { reader.FindAndCheckout(b.get(), 0); }), 0x3A03);
    EXPECT_FALSE(reader.DidCheckout());
    EXPECT_EQ(b->GetCheckoutCount(), 1u);
    writer.Release()->Checkin(0, {});

    // Ended behind the receipt's back, its destructor's check-in fails quietly.
    rkhost::control::ClearCaptured();
    rktest::OnThread(true, [&] {
      RK_ScCheckout held(a.get(), kReadOnly);
      a->Checkin(0, {});
    });
    EXPECT_EQ(a->GetCheckoutCount(), 0u);
    EXPECT_TRUE(rkhost::control::Snapshot().errorReports.empty());
    EXPECT_TRUE(rkhost::control::Snapshot().exceptions.empty());
  }

  // A check-in callback that throws ends the check-out all the same, and the
  // destructor swallowing it leaves the item in its bag and its directory.
  {
    RK_ScCheckout writer(a.get(), 0);
    a->SetThrowFromIsInMemory(5);
  }
  a->SetThrowFromIsInMemory(0);
  EXPECT_EQ(a->GetCheckoutCount(), 0u);
  EXPECT_TRUE(Indexed(*a) && a->GetBag() == bag);

  // Checkin passes its flags and empties the receipt; a second does nothing.
  RK_ScCheckout receipt(a.get(), kReadOnly);
  receipt.Checkin(RK_Checkin_Discard, {});
  EXPECT_FALSE(a->GetBag());
  receipt.Checkin(0, {});
  EXPECT_EQ(a->GetCheckoutCount(), 0u);

  // Without a global directory nothing is found.
  RK_StopAllAsyncWork();
  dir.reset();
  RK_Death();
  EXPECT_EQ(receipt.FindAndCheckout(b.get(), kReadOnly), RK_CheckoutResult_NotCheckedOut);
  RK_Birth(false);
}

TEST_F(ReceiptTest, CopiesShareOneCheckoutWhichReleaseHandsOverAndSwapAndMoveTransfer) {
  TestStuffPtr a = Enter(TestStuff::Make());
  // Release from one copy takes the check-out from every copy; no destructor checks in.
  RK_Stuff* released = nullptr;
  {
    RK_ScCheckout receipt(a.get(), kReadOnly);
    RK_ScCheckout copy(receipt);
    released = copy.Release();
    EXPECT_EQ(released, a.get());
    EXPECT_FALSE(receipt.DidCheckout());
  }
  EXPECT_EQ(a->GetCheckoutCount(), 1u);
  EXPECT_EQ(a->RefCountForDiagnostics(), 4u);  // test, directory, bag, the released check-out
  released->Checkin(0, {});

  RK_ScCheckout holder(a.get(), kReadOnly);
  {
    RK_ScCheckout empty;
    empty.Swap(holder);
    EXPECT_FALSE(holder.DidCheckout());
  }
  EXPECT_EQ(a->GetCheckoutCount(), 0u);  // checked in once, by the new holder

  RK_ScCheckout first(a.get(), kReadOnly);
  RK_ScCheckout moved(std::move(first));
  EXPECT_FALSE(first.DidCheckout());  // NOLINT(bugprone-use-after-move): a moved-from receipt is empty
  RK_ScCheckout target;
  target = std::move(moved);
  EXPECT_EQ(a->GetCheckoutCount(), 1u);
  target = RK_ScCheckout();
  EXPECT_EQ(a->GetCheckoutCount(), 0u);

  // Copies share one check-out; a lone holder takes no reference, each copy one.
  TestStuffPtr b = Enter(TestStuff::Make());
  {
    RK_ScCheckout original(a.get(), kReadOnly);
    EXPECT_EQ(a->RefCountForDiagnostics(), 4u);  // test, directory, bag, check-out
    {
      RK_ScCheckout copy(original);
      RK_ScCheckout another = copy;
      EXPECT_EQ(a->GetCheckoutCount(), 1u);
      EXPECT_EQ(a->RefCountForDiagnostics(), 6u);
    }
  }
  EXPECT_EQ(a->RefCountForDiagnostics(), 3u);

  // The last holder checks in with its own flags.
  {
    RK_ScCheckout original(a.get(), kReadOnly);
    RK_ScCheckout copy(original);
    original.Checkin(RK_Checkin_Discard, {});
    EXPECT_EQ(a->GetCheckoutCount(), 1u);
    copy.Checkin(RK_Checkin_KeepLastUse, {});
    EXPECT_EQ(a->GetCheckoutCount(), 0u);
    EXPECT_TRUE(a->GetBag());
  }

  // Assignment lets go of what the target held, then shares the source's.
  {
    RK_ScCheckout onA(a.get(), kReadOnly);
    RK_ScCheckout onB(b.get(), kReadOnly);
    onB = onA;
    EXPECT_EQ(b->GetCheckoutCount(), 0u);
    RK_ScCheckout& alias = onB;
    onB = alias;
    onA = RK_ScCheckout();
    EXPECT_EQ(a->GetCheckoutCount(), 1u);
  }
  EXPECT_EQ(a->GetCheckoutCount(), 0u);

  // Copies on two threads let go at the same time: exactly one check-in.
  for (int round = 0; round < 50; ++round) {
    auto* original = new RK_ScCheckout(a.get(), kReadOnly);
    RK_ScCheckout copy(*original);
    std::thread other([original] { delete original; });
    copy.Checkin(0, {});
    other.join();
    ASSERT_EQ(a->GetCheckoutCount(), 0u);
  }
  EXPECT_TRUE(rktest::ReportDetails().empty());
}

TEST_F(ReceiptTest, WasOnDiskAndEnsureInMemory) {
  rktest::TempDir folder;
  auto item = Enter(rktest::FileStuff::Make(64));
  RK_TEST_Access::SetDiskCacheFile(*item, rktest::WriteFile(folder, "r.vxcache", rktest::CountingBytes(64)));
  {
    RK_ScCheckout receipt(item.get(), kReadOnly);
    ASSERT_TRUE(receipt.IsInMemory());
    // Still true once the item's file is gone: it was on disk when tried.
    RK_TEST_Access::SetDiskCacheFile(*item, nullptr);
    EXPECT_TRUE(receipt.IsOnDisk());
    receipt.Checkin(0, {});
    EXPECT_FALSE(receipt.IsOnDisk());
  }

  // EnsureInMemory empties a receipt whose item cannot be brought in.
  auto gone = Enter(TestStuff::Make(10, false));
  gone->SetOnDisk(true);
  RK_ScCheckout receipt(gone.get(), kReadOnly | RK_Checkout_DontRead);
  ASSERT_TRUE(receipt.DidCheckout());
  receipt.EnsureInMemory();
  EXPECT_FALSE(receipt.DidCheckout());
  EXPECT_EQ(gone->GetCheckoutCount(), 0u);
  // A failed check-out still records whether the item was on disk.
  EXPECT_EQ(receipt.Checkout(gone.get(), kReadOnly | RK_Checkout_OnlyIfInMemory),
            RK_CheckoutResult_NotCheckedOut);
  EXPECT_TRUE(receipt.IsOnDisk());
}

// A factory that records the headers it was given: which factory built an item.
struct RecordingFactory {
  boost::shared_ptr<std::vector<RK_HeaderBytes>> headers = boost::make_shared<std::vector<RK_HeaderBytes>>();

  boost::intrusive_ptr<RK_Stuff> operator()(const RK_HeaderBytes& header) const {
    headers->push_back(header);
    return TestStuff::Make();
  }
};

boost::intrusive_ptr<RK_Stuff> Create(const char* name, const RK_HeaderBytes& header = {}) {
  return RK_TEST_Access::CreateSubclass(name, header);
}

TEST(Registry, TheLastFactoryForAnExactNameBuildsAndWhatItThrowsPassesThrough) {
  EXPECT_FALSE(Create("Frame"));
  EXPECT_EQ(RK_TEST_Access::FactoryRegistry(), nullptr);  // a lookup makes none
  RecordingFactory first, second;
  RK_Stuff::RegisterFactory("Frame", first);
  RK_Stuff::RegisterFactory("Frame", second);
  RK_HeaderBytes bytes;
  for (int i = 0; i < 300; ++i) bytes.push_back(static_cast<unsigned char>(i * 7));
  EXPECT_TRUE(Create("Frame", bytes));
  EXPECT_TRUE(first.headers->empty());
  EXPECT_EQ(*second.headers, std::vector<RK_HeaderBytes>{bytes});
  EXPECT_FALSE(Create("frame"));
  EXPECT_FALSE(Create("Fram"));

  // Empty or null factories build nothing.
  RK_Stuff::RegisterFactory("Empty", RK_Factory());
  RK_Stuff::RegisterFactory("Null", [](const RK_HeaderBytes&) { return boost::intrusive_ptr<RK_Stuff>(); });
  EXPECT_FALSE(Create("Empty"));
  EXPECT_FALSE(Create("Null"));
  RK_Stuff::RegisterFactory("Rejects", [](const RK_HeaderBytes& header) -> boost::intrusive_ptr<RK_Stuff> {
    if (header.empty()) throw std::invalid_argument("empty header");
    throw 0x3A07;
  });
  EXPECT_THROW(Create("Rejects"), std::invalid_argument);
  EXPECT_EQ(ThrownCode([] { Create("Rejects", RK_HeaderBytes{1}); }), 0x3A07);
  RK_Stuff::Death();
}

TEST(Registry, DeathAndModuleShutDownDiscardTheCopiesAndRegistrationStartsAfresh) {
  RecordingFactory factory;
  RK_Stuff::RegisterFactory("Frame", factory);
  RK_Stuff::RegisterFactory("Other", factory);
  EXPECT_EQ(factory.headers.use_count(), 3);  // the registry holds copies of its own
  RK_Stuff::Death();
  EXPECT_EQ(RK_TEST_Access::FactoryRegistry(), nullptr);
  EXPECT_EQ(factory.headers.use_count(), 1);
  RK_Stuff::Death();  // a second discard finds nothing to do

  RecordingFactory fresh;
  RK_Stuff::RegisterFactory("Frame", fresh);
  EXPECT_TRUE(Create("Frame"));
  EXPECT_EQ(fresh.headers->size(), 1u);
  EXPECT_FALSE(Create("Other"));
  RK_Birth(false);
  RK_StopAllAsyncWork();
  RK_Death();
  EXPECT_EQ(RK_TEST_Access::FactoryRegistry(), nullptr);
  EXPECT_EQ(fresh.headers.use_count(), 1);
  // Birth makes none either.
  RK_Birth(false);
  EXPECT_EQ(RK_TEST_Access::FactoryRegistry(), nullptr);
  RK_StopAllAsyncWork();
  RK_Death();
}

}  // namespace
