// Lookup by request: its group alone, identical first, refused or removed ones passed over.
#include "support/module_fixture.h"

namespace {

using rktest::TestStuffPtr;

constexpr int kReadOnly = RK_Checkout_ReadOnly;
using Events = std::vector<std::string>;

class LookupTest : public rktest::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    request = Make("request", 1, false);
  }
  // An entered item of the request's GUID; items never supersede each other here.
  TestStuffPtr Candidate(const std::string& name, bool identical, bool satisfies, bool inMemory = true,
                         int onDisk = -1) {
    TestStuffPtr item = Make(name, 10, inMemory);
    item->SetGuid(request->GetGuid());
    item->SetCanSatisfy([](const RK_Stuff*) { return false; });
    Enter(item);
    item->SetIdentical([identical](const RK_Stuff*) { return identical; });
    item->SetCanSatisfy([satisfies](const RK_Stuff*) { return satisfies; });
    if (onDisk >= 0) item->SetOnDisk(onDisk == 1);
    journal->Clear();
    return item;
  }
  int Find(int flags, RK_Stuff** found, bool* wasOnDisk = nullptr) {
    return dir->FindAndCheckout(request.get(), flags, found, wasOnDisk);
  }

  TestStuffPtr request;
};

TEST_F(LookupTest, OnlyItsGroupIsAskedAndIdenticalCandidatesWinOverEarlierSatisfyingOnes) {
  Enter(Make("other", 10));
  RK_Stuff* found = reinterpret_cast<RK_Stuff*>(0x1);
  EXPECT_EQ(Find(kReadOnly, &found), RK_CheckoutResult_NotCheckedOut);
  EXPECT_EQ(found, nullptr);

  TestStuffPtr s = Candidate("s", false, true);
  TestStuffPtr i = Candidate("i", true, true);
  EXPECT_EQ(Find(kReadOnly, &found), RK_CheckoutResult_CheckedOut);
  EXPECT_EQ(found, i.get());
  EXPECT_EQ(journal->Events(), (Events{"s:IdenticalRequest", "i:IdenticalRequest"}));
  EXPECT_EQ(request->RefCountForDiagnostics(), 1u);  // the call released its reference
  found->Checkin(0, {});

  // No identical one: a second pass takes the group's first satisfying one.
  i->SetIdentical([](const RK_Stuff*) { return false; });
  journal->Clear();
  EXPECT_EQ(Find(kReadOnly, &found), RK_CheckoutResult_CheckedOut);
  EXPECT_EQ(found, s.get());
  EXPECT_EQ(journal->Events(), (Events{"s:IdenticalRequest", "i:IdenticalRequest", "s:CanSatisfyRequest"}));
  found->Checkin(0, {});
}

TEST_F(LookupTest, RefusedAndRemovedCandidatesArePassedOverAndWasOnDiskFollowsTheLastTried) {
  // d: identical but only on disk (OnlyIfInMemory refuses it), m: identical, s: satisfying.
  // Asking d drops e (callbacks may re-enter the cache): the walk must not offer e.
  // Asking x drops x itself, which only the cache held: it is neither touched once dead nor offered.
  rktest::TestStuff* x = Candidate("x", true, true).get();
  x->SetIdentical([x](const RK_Stuff*) {
    x->RemoveFromBagAndSortDir();
    return true;
  });
  TestStuffPtr d = Candidate("d", true, true, false, 1);
  TestStuffPtr e = Candidate("e", true, true, false, 1);
  TestStuffPtr m = Candidate("m", true, true);
  TestStuffPtr s = Candidate("s", false, true);
  d->SetIdentical([&](const RK_Stuff*) {
    if (e->GetSortDir()) e->RemoveFromBagAndSortDir();
    return true;
  });
  RK_Stuff* found = nullptr;
  bool wasOnDisk = true;
  const int flags = kReadOnly | RK_Checkout_OnlyIfInMemory;
  EXPECT_EQ(Find(flags, &found, &wasOnDisk), RK_CheckoutResult_CheckedOut);
  EXPECT_EQ(found, m.get());
  EXPECT_FALSE(wasOnDisk);
  EXPECT_EQ(journal->Count("e:IdenticalRequest"), 0);
  EXPECT_EQ(journal->Count("x:destroyed"), 1);
  found->Checkin(0, {});

  // All out of memory: both passes refuse every candidate.
  for (const TestStuffPtr& item : {m, s}) {
    item->SetInMemory(false);
    item->SetOnDisk(true);
  }
  journal->Clear();
  EXPECT_EQ(Find(flags, &found, &wasOnDisk), RK_CheckoutResult_NotCheckedOut);
  EXPECT_TRUE(wasOnDisk);
  EXPECT_EQ(journal->Events(), (Events{"d:IdenticalRequest", "m:IdenticalRequest", "s:IdenticalRequest",
                                       "d:CanSatisfyRequest", "m:CanSatisfyRequest", "s:CanSatisfyRequest"}));

  // DontRead accepts on-disk items.
  EXPECT_EQ(Find(kReadOnly | RK_Checkout_DontRead, &found, &wasOnDisk), RK_CheckoutResult_CheckedOut);
  EXPECT_EQ(found, d.get());
  EXPECT_TRUE(wasOnDisk);
  found->Checkin(0, {});
}

TEST_F(LookupTest, WriteableLookupsTakeTheItemOutAndStopAtAConflict) {
  Candidate("a", true, true);  // only the directory holds it
  TestStuffPtr b = Candidate("b", true, true);
  RK_Stuff* found = nullptr;
  EXPECT_EQ(Find(0, &found), RK_CheckoutResult_CheckedOut);
  EXPECT_EQ(Group(*request), std::vector<RK_Stuff*>{b.get()});

  RK_Stuff* second = nullptr;
  EXPECT_EQ(Find(kReadOnly, &second), RK_CheckoutResult_CheckedOut);
  // A writeable lookup whose match is held read-only throws instead of moving on.
  RK_Stuff* third = reinterpret_cast<RK_Stuff*>(0x1);
  EXPECT_EQ(rktest::ThrownCode([&] { Find(0, &third); }), 0x3A03);
  EXPECT_EQ(third, nullptr);
  EXPECT_EQ(request->RefCountForDiagnostics(), 1u);
  second->Checkin(0, {});

  // Checked in, a is back at the end of its group (alive though out of the
  // directory meanwhile), and stands in for b.
  found->Checkin(0, {});
  EXPECT_EQ(journal->Count("a:destroyed"), 0);
  EXPECT_EQ(Group(*request), std::vector<RK_Stuff*>{found});
  EXPECT_FALSE(b->GetBag());
}

}  // namespace
