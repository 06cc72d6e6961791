// The sort directory: group order, superseding, removal, the change count,
// rollback; lookup by request: its group alone, identical first, refused or
// removed ones passed over.
#include <cstdlib>
#include <new>

#include "rkcache/testing.h"
#include "support/module_fixture.h"

// Operator new fails on demand while g_failAllocations is set (the array
// forms forward to these). Sanitizers bring allocators of their own, and on
// Windows a program's replacement does not reach the module's DLL, so those
// builds fail nothing.
std::atomic<bool> g_failAllocations{false};
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(_WIN32)
constexpr bool kCanFailAllocations = false;
#else
constexpr bool kCanFailAllocations = true;
void* operator new(std::size_t n) {
  void* p = g_failAllocations.load(std::memory_order_relaxed) ? nullptr : std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
// Not inlined, so that the compiler sees a delete where a new was, not a free.
__attribute__((noinline)) void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}
#endif

namespace {

struct AllocationsFailing {  // while it lives
  AllocationsFailing() { g_failAllocations = kCanFailAllocations; }
  ~AllocationsFailing() { g_failAllocations = false; }
};

using boost::posix_time::milliseconds;
using rktest::TestStuffPtr;
using rktest::ThrownCode;

const auto kNever = [](const RK_Stuff*) { return false; };

class SortDirTest : public rktest::ModuleTest {
 protected:
  // An item with the GUID of `like`.
  TestStuffPtr Like(const std::string& name, const TestStuffPtr& like, bool supersedes = true,
                    bool inMemory = true) {
    auto item = Make(name, 1000, inMemory);
    item->SetGuid(like->GetGuid());
    if (!supersedes) item->SetCanSatisfy(kNever);
    return item;
  }
};

TEST_F(SortDirTest, KeepsTheItemsOfOneGuidInTheOrderTheyWereAdded) {
  std::vector<TestStuffPtr> group{Make("g0")};
  dir->AddStuff(group[0]);
  for (int i = 1; i < 4; ++i)
    dir->AddStuff(group.emplace_back(Like("g" + std::to_string(i), group[0], false)));
  // Enough other groups to make the container rehash several times.
  std::vector<TestStuffPtr> others;
  for (int i = 0; i < 300; ++i) dir->AddStuff(others.emplace_back(Make("o")));
  // Removing from the middle keeps the rest in order; a new item goes last.
  dir->RemoveStuff(group[1].get());
  auto last = Like("last", group[0], false);
  dir->AddStuff(last);
  EXPECT_EQ(Group(*group[0]),
            (std::vector<RK_Stuff*>{group[0].get(), group[2].get(), group[3].get(), last.get()}));
}

TEST_F(SortDirTest, SupersedesOnlyWhatTheNewItemCanStandInFor) {
  auto a = Enter(Make("a"));
  auto b = Enter(Like("b", a, false));
  EXPECT_EQ(Group(*a), (std::vector<RK_Stuff*>{a.get(), b.get()}));

  // c stands in for a and b, asked in group order: both leave. b frees its memory;
  // a, checked out, is dropped in place and keeps its data for its holder.
  auto c = Like("c", a);
  std::vector<const RK_Stuff*> asked;
  c->SetCanSatisfy([&](const RK_Stuff* request) {
    asked.push_back(request);
    return true;
  });
  RK_TEST_Access::SetCheckoutCount(*a, 1);
  const auto changes = dir->GetLastChangeTime();
  Enter(c);
  EXPECT_EQ(asked, (std::vector<const RK_Stuff*>{a.get(), b.get()}));
  EXPECT_EQ(dir->GetLastChangeTime(), changes + 2);  // b's removal and c; the drop in place is no RemoveStuff
  EXPECT_EQ(Group(*a), std::vector<RK_Stuff*>{c.get()});
  EXPECT_EQ(Order(), std::vector<RK_Stuff*>{c.get()});
  EXPECT_TRUE(a->IsInMemory());
  EXPECT_FALSE(b->IsInMemory());
  RK_TEST_Access::SetCheckoutCount(*a, 0);

  // An old item that holds no data at all is dropped without asking.
  c->SetInMemory(false);
  c->SetOnDisk(false);
  auto d = Like("d", c, false);
  Enter(d);
  EXPECT_EQ(journal->Count("d:CanSatisfyRequest"), 0);
  EXPECT_EQ(Group(*c), std::vector<RK_Stuff*>{d.get()});
  EXPECT_TRUE(rktest::Verifications().empty());
}

TEST_F(SortDirTest, RemovalChecksChangeCountAndTheRollbackOfAFailedEntry) {
  auto a = Make("a");
  dir->AddStuff(a);
  const auto guid = a->GetGuid();
  EXPECT_EQ(ThrownCode([&] { dir->AddStuff(a); }), RK_InternalErrorCode);
  EXPECT_EQ(ThrownCode([&] { a->SetGuid(plinth::utility::Guid::CreateUnique()); }), RK_InternalErrorCode);
  EXPECT_EQ(a->GetGuid(), guid);
  EXPECT_EQ(Group(*a), std::vector<RK_Stuff*>{a.get()});
  const auto changes = dir->GetLastChangeTime();
  RK_TEST_Access::SetCheckoutCount(*a, 1);
  RK_TEST_Access::SetCheckedOutWriteable(*a, true);
  EXPECT_EQ(ThrownCode([&] { dir->RemoveStuff(a.get()); }), RK_InternalErrorCode);
  RK_TEST_Access::SetCheckedOutWriteable(*a, false);
  RK_TEST_Access::SetCheckoutCount(*a, 0);

  dir->RemoveStuff(a.get());
  EXPECT_EQ(dir->GetLastChangeTime(), changes + 1);
  EXPECT_EQ(ThrownCode([&] { dir->RemoveStuff(a.get()); }), RK_InternalErrorCode);

  // Linked but not indexed (as during a writeable check-out): unlinked, still a change.
  RK_TEST_Access::SortDirLink(*a) = dir;
  dir->RemoveStuff(a.get());
  EXPECT_EQ(dir->GetLastChangeTime(), changes + 2);
  EXPECT_FALSE(a->GetSortDir());
  EXPECT_EQ(rktest::Verifications(),
            (std::vector<rktest::Verification>{{1380, "stuff already in a sortdir"},
                                               {390, "can't change the GUID of stuff in a bag or sortdir"},
                                               {1382, "can't remove a writeable stuff from sortdir"},
                                               {1381, "stuff not in the right sortdir"}}));

  // A failed entry rolls the bag back and changes nothing.
  auto existing = Enter(Make("existing"));
  existing->SetThrowFromIsInMemory(77);
  auto item = Like("new", existing, false);
  const auto before = dir->GetLastChangeTime();
  EXPECT_EQ(ThrownCode([&] { item->AddToBagAndSortDir(bag, milliseconds(50)); }), 77);
  EXPECT_FALSE(item->GetBag() || item->GetSortDir());
  EXPECT_EQ(Order(), std::vector<RK_Stuff*>{existing.get()});
  EXPECT_EQ(dir->GetLastChangeTime(), before);

  // Entered cleanly once the cause is gone; entering twice changes nothing.
  existing->SetThrowFromIsInMemory(0);
  Enter(item);
  EXPECT_EQ(ThrownCode([&] { Enter(item); }), RK_InternalErrorCode);
  EXPECT_EQ(Group(*existing), (std::vector<RK_Stuff*>{existing.get(), item.get()}));
  EXPECT_EQ(bag->GetStuffCount(), 2u);
}

TEST_F(SortDirTest, GrowingAndDestructionSurviveFailedAllocations) {
  auto localBag = boost::shared_ptr<RK_Bag>(new RK_Bag);
  auto localDir = boost::shared_ptr<RK_SortDir>(new RK_SortDir);
  std::vector<TestStuffPtr> items;
  for (int i = 0; i < 17; ++i) items.push_back(Make(i < 16 ? "kept" : "dropped"));
  for (int i = 0; i < 16; ++i) localDir->AddStuff(items[i]);
  if (kCanFailAllocations) {
    // The bucket array cannot grow: the item stays out, without a trace.
    EXPECT_THROW(
        {
          AllocationsFailing failing;
          localDir->AddStuff(items[16]);
        },
        std::bad_alloc);
    EXPECT_EQ(localDir->GetStuffCount(), 16u);
    EXPECT_TRUE(RK_TEST_Access::Group(*localDir, *items[16]).empty());
  }
  localDir->AddStuff(items[16]);
  for (const TestStuffPtr& item : items) localBag->AddStuff(item);

  // Destroying releases everything without allocating.
  {
    AllocationsFailing failing;
    localDir.reset();
  }
  EXPECT_TRUE(rktest::Verifications().empty());
  EXPECT_FALSE(items[0]->GetSortDir());
  EXPECT_EQ(localBag->GetStuffCount(), 17u);  // all stay in the bag
  {
    AllocationsFailing failing;
    localBag.reset();
  }
  EXPECT_FALSE(items[0]->GetBag());
  // The host's reference to "dropped" is its last.
  items.pop_back();
  EXPECT_EQ(journal->Count("dropped:destroyed"), 1);
  EXPECT_EQ(journal->Count("kept:destroyed"), 0);
}

constexpr int kReadOnly = RK_Checkout_ReadOnly;
using Events = std::vector<std::string>;

class LookupTest : public SortDirTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    request = Make("request", 1, false);
  }
  // An entered item of the request's GUID; items never supersede each other here.
  TestStuffPtr Candidate(const std::string& name, bool identical, bool satisfies, bool inMemory = true,
                         int onDisk = -1) {
    TestStuffPtr item = Enter(Like(name, request, false, inMemory));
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
  EXPECT_EQ(ThrownCode([&] { Find(0, &third); }), 0x3A03);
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
