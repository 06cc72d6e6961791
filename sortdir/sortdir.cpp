// RK_SortDir: the GUID index.
//
// Items of one GUID form a group; lookups try a group's items in the order
// they entered. The intrusive container keeps a group together but not in
// that order (it puts a new item in front of its equals, and a rehash turns
// a group around), so each entry is numbered (`dirSequence`) and a group is
// read out sorted by those numbers. Every operation touches only the item's
// own group. An item that is the only one of its GUID is marked so: a lookup
// that reaches it knows the group is whole and stops, instead of reading the
// rest of the bucket (at a million items, one more cache miss a hit).
//
// Invariants, under the cache lock: an item is linked into this index <=>
// the index holds a reference to it => its `sortDir` names this directory.
// A writeable check-out takes the item out while its link keeps naming the
// directory; check-in enters it again through AddStuff.
#include "rkcache/sortdir.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "frame/globals.h"
#include "frame/profile.h"
#include "frame/report.h"
#include "rkcache/errors.h"
#include "rkcache/lifecycle.h"

namespace {

constexpr std::size_t kInitialBuckets = 16;

// True when `link` was obtained from the same owner as `self`, also after
// both have expired (as in the owner's destructor).
bool SameOwner(const boost::weak_ptr<RK_SortDir>& link, const boost::weak_ptr<RK_SortDir>& self) {
  return !link.owner_before(self) && !self.owner_before(link);
}

}  // namespace

RK_SortDir::RK_SortDir()
    : buckets(new RK_StuffContainers::ByGuid::bucket_type[kInitialBuckets]),
      stuffByGuid(RK_StuffContainers::ByGuid::bucket_traits(buckets.get(), kInitialBuckets)) {}

RK_SortDir::~RK_SortDir() {
  // The per-item RemoveStuff would fail its first check for every item (our
  // weak self-reference has expired), so the elements are released
  // directly, one at a time, bucket by bucket: each is unlinked before its
  // reference goes, so an item destructor that re-enters the cache finds
  // the index whole. Nothing is allocated, so nothing can fail half-way. An
  // item that is still in a bag stays there, alive through the bag's
  // reference.
  try {
    RK_ScCacheLock lock;
    const boost::weak_ptr<RK_SortDir> self = weak_from_this();
    for (std::size_t b = 0; b < stuffByGuid.bucket_count(); ++b) {
      while (stuffByGuid.begin(b) != stuffByGuid.end(b)) {
        RK_Stuff& stuff = *stuffByGuid.begin(b);
        stuffByGuid.erase(stuffByGuid.iterator_to(stuff));
        if (SameOwner(stuff.sortDir, self)) stuff.sortDir.reset();
        intrusive_ptr_release(&stuff);
      }
    }
  } catch (int) {
  } catch (const std::exception& e) {
    HK_TranslateAndReportException(e);
  } catch (...) {
  }
}

void RK_SortDir::CollectGroup(const RK_Stuff& key,
                              boost::container::small_vector_base<RK_Stuff*>& out) const {
  // A walk of the key's bucket: the container's equal_range would also look
  // for the element after the group, stepping over empty buckets.
  const auto bucket = stuffByGuid.bucket(key);
  for (auto it = stuffByGuid.begin(bucket), end = stuffByGuid.end(bucket); it != end; ++it) {
    if (InGroupOf(*it, key)) out.push_back(const_cast<RK_Stuff*>(&*it));
  }
  if (out.size() > 1) {
    std::sort(out.begin(), out.end(),
              [](const RK_Stuff* a, const RK_Stuff* b) { return a->dirSequence < b->dirSequence; });
  }
}

bool RK_SortDir::Indexes(const RK_Stuff& key, const RK_Stuff* stuff) const {
  const auto bucket = stuffByGuid.bucket(key);
  for (auto it = stuffByGuid.begin(bucket), end = stuffByGuid.end(bucket); it != end; ++it)
    if (&*it == stuff) return true;
  return false;
}

RK_Stuff* RK_SortDir::NextOfGroup(const RK_Stuff& key, std::uint64_t after, std::uint64_t upTo) const {
  RK_Stuff* next = nullptr;
  const auto bucket = stuffByGuid.bucket(key);
  for (auto it = stuffByGuid.begin(bucket), end = stuffByGuid.end(bucket); it != end; ++it) {
    if (!InGroupOf(*it, key)) continue;
    const std::uint64_t sequence = it->dirSequence;
    const bool eligible = sequence > after && sequence <= upTo;
    if (it->aloneInGroup) return eligible ? const_cast<RK_Stuff*>(&*it) : nullptr;
    if (eligible && (!next || sequence < next->dirSequence)) next = const_cast<RK_Stuff*>(&*it);
  }
  return next;
}

void RK_SortDir::GrowForOneMore() {
  const std::size_t count = stuffByGuid.bucket_count();
  if (stuffByGuid.size() < count) return;
  Buckets bigger(new RK_StuffContainers::ByGuid::bucket_type[count * 2]);
  stuffByGuid.rehash(RK_StuffContainers::ByGuid::bucket_traits(bigger.get(), count * 2));
  buckets.swap(bigger);
}

bool RK_SortDir::Unindex(RK_Stuff* stuff) {
  // Looked for in this directory's own bucket: a node linked into another
  // container must never be unlinked from this one.
  if (!Indexes(*stuff, stuff)) return false;
  stuffByGuid.erase(stuffByGuid.iterator_to(*stuff));
  MarkLoneMember(*stuff);
  intrusive_ptr_release(stuff);
  return true;
}

void RK_SortDir::MarkLoneMember(const RK_Stuff& key) {
  RK_Stuff* member = nullptr;
  int members = 0;
  const auto bucket = stuffByGuid.bucket(key);
  for (auto it = stuffByGuid.begin(bucket), end = stuffByGuid.end(bucket); it != end; ++it) {
    if (!InGroupOf(*it, key)) continue;
    member = &*it;
    member->aloneInGroup = false;
    ++members;
  }
  if (members == 1) member->aloneInGroup = true;
}

void RK_SortDir::AddStuff(boost::intrusive_ptr<RK_Stuff> stuff) {
  RK_PROFILE_SCOPE(RKp_Profile_SortDirAddStuff);
  RK_ScCacheLock lock;
  // Decided on the hook: a link to a directory being destroyed no longer
  // resolves while the item is still in its index.
  if (stuff->dirHook.is_linked()) RKp_FailVerification(1380, "stuff already in a sortdir");

  // Supersede older items of the group that the new one can stand in for.
  // Each is held while it is dealt with: dropping it runs its callbacks,
  // which may change the directory.
  boost::container::small_vector<RK_Stuff*, 4> group;
  CollectGroup(*stuff, group);
  if (!group.empty()) {
    std::vector<boost::intrusive_ptr<RK_Stuff>> held(group.begin(), group.end());
    for (const boost::intrusive_ptr<RK_Stuff>& existing : held) {
      // A callback of an earlier drop may have taken it out already.
      if (!existing->dirHook.is_linked() || existing->sortDir.lock().get() != this) continue;
      const bool holdsData = existing->IsInMemory() || existing->IsOnDisk();
      if (holdsData && !stuff->CanSatisfyRequest(existing.get())) continue;
      // The new item may have been built from the very file the old one
      // has (a scan that found no item identical to the file's): that file
      // goes to the new item, not into the bin.
      if (existing->diskCacheFile && stuff->diskCacheFile &&
          existing->diskCacheFile->FullPath() == stuff->diskCacheFile->FullPath())
        existing->LetGoOfDiskCacheFile();
      if (existing->GetCheckoutCount() == 0) {
        existing->DropFromBagAndSortDir(true);
        continue;
      }
      // Checked out: its holders keep it, but it leaves bag and index now,
      // so its check-in will not put it back; its file goes, un-charged
      // while it is still in its bag.
      existing->DeleteDiskCacheFile();
      if (boost::shared_ptr<RK_Bag> bag = existing->bag.lock()) bag->RemoveStuff(existing.get());
      existing->sortDir.reset();
      Unindex(existing.get());
    }
  }

  // Grown first: an allocation failure then leaves the item out entirely,
  // never indexed without its link.
  GrowForOneMore();
  stuff->dirSequence = ++nextSequence;
  intrusive_ptr_add_ref(stuff.get());
  stuffByGuid.insert(*stuff);
  MarkLoneMember(*stuff);
  stuff->sortDir = weak_from_this();
  changeCount.fetch_add(1);
}

void RK_SortDir::RemoveStuff(RK_Stuff* stuff) {
  RK_PROFILE_SCOPE(RKp_Profile_SortDirRemoveStuff);
  // The reference is taken before the guard so that, if it is the last one,
  // the item dies after the lock is released.
  boost::intrusive_ptr<RK_Stuff> keep(stuff);
  // The checks read the item's link, which other threads write under the
  // lock; they run under it too (the callers usually hold it already).
  RK_ScCacheLock lock;
  if (stuff->sortDir.lock().get() != this) RKp_FailVerification(1381, "stuff not in the right sortdir");
  if (stuff->IsCheckedOutWriteable())
    RKp_FailVerification(1382, "can't remove a writeable stuff from sortdir");

  stuff->sortDir.reset();
  Unindex(stuff);
  changeCount.fetch_add(1);
}

std::size_t RK_SortDir::GetStuffCount() const {
  RK_ScCacheLock lock;
  return stuffByGuid.size();
}
