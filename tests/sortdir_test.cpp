// The sort directory: group order, superseding, removal, the change count, rollback.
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
  TestStuffPtr Like(const std::string& name, const TestStuffPtr& like, bool supersedes = true) {
    auto item = Make(name);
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

}  // namespace
