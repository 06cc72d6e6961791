// RK_Bag: every item the cache knows, in the order of their uses (oldest
// first).
//
// An item is in at most one bag. While it is, its `bag` link names that bag,
// its `bagPosition` hook links it into the bag's list, and the bag holds one
// counted reference to it: an item leaves its bag before it can die, so a
// thread walking the bag under the cache lock never meets a dying item.
// Invariant, under the cache lock: bag names B <=> linked into B's list <=>
// B holds a reference.
//
// Order: entering and every use append at the young end (a splice, constant
// time, no allocation), whatever the clock says; `lastUseTime` is the
// clock's reading at that use. AddStuffGuts places an item that brings an
// older stamp of its own (the disk cache scan enters files by their age) by
// that stamp: at either end in constant time, else by a walk from the young
// end.
#include "rkcache/bag.h"

#include <exception>
#include <utility>

#include "frame/globals.h"
#include "frame/report.h"
#include "rkcache/errors.h"
#include "rkcache/lifecycle.h"

RK_Bag::RK_Bag() = default;

RK_Bag::~RK_Bag() {
  // The per-item removal with its verification would fail for every item
  // here (our weak self-reference has expired), so the elements are released
  // directly, one at a time: each is unlinked and unnamed before its
  // reference goes, so an item destructor that re-enters the cache finds
  // the list whole. Nothing is allocated, so nothing can fail half-way.
  try {
    RK_ScCacheLock lock;
    placedLast = nullptr;
    while (!stuffByLastUse.empty()) {
      RK_Stuff& stuff = stuffByLastUse.front();
      stuffByLastUse.pop_front();
      stuff.bag.reset();
      intrusive_ptr_release(&stuff);
    }
  } catch (int) {
  } catch (const std::exception& e) {
    HK_TranslateAndReportException(e);
  } catch (...) {
  }
}

RK_Bag& RK_Bag::operator=(const RK_Bag& other) {
  if (this == &other) return *this;
  RK_ScCacheLock lock;  // the folder and totals are read by background work
  diskCacheEnabled.store(other.diskCacheEnabled.load());
  diskCacheDir = other.diskCacheDir;
  diskCacheRootPath = other.diskCacheRootPath;
  diskCacheSizeLimit = other.diskCacheSizeLimit;
  diskCacheSize = other.diskCacheSize;
  appVersion.store(other.appVersion.load());
  return *this;
}

void RK_Bag::AddStuff(boost::intrusive_ptr<RK_Stuff> stuff) {
  // The clock is read outside the lock; the stamp is written only after the
  // item passed the check, so a refused item keeps its stamp.
  const boost::posix_time::ptime now = RK_Now();
  RK_ScCacheLock lock;
  // Decided on the hook: a link to a bag being destroyed, or to one that no
  // shared_ptr owns, no longer resolves while the item is still in its list.
  if (stuff->bagPosition.is_linked()) RKp_FailVerification(380, "stuff already in a bag");
  stuff->lastUseTime = now;
  // Entering is a use: the young end, whatever the stamps of the others.
  intrusive_ptr_add_ref(stuff.get());
  stuffByLastUse.push_back(*stuff);
  stuff->bag = weak_from_this();
}

void RK_Bag::AddStuffGuts(boost::intrusive_ptr<RK_Stuff> stuff) {
  if (stuff->bagPosition.is_linked()) RKp_FailVerification(380, "stuff already in a bag");
  const boost::posix_time::ptime& stamp = stuff->lastUseTime;
  auto position = stuffByLastUse.end();
  if (!stuffByLastUse.empty() && stamp < stuffByLastUse.back().lastUseTime) {
    if (stamp < stuffByLastUse.front().lastUseTime) {
      position = stuffByLastUse.begin();
    } else if (placedLast && placedLast->lastUseTime == stamp &&
               (position = std::next(stuffByLastUse.iterator_to(*placedLast))) != stuffByLastUse.end() &&
               !(position->lastUseTime < stamp)) {
      // Right behind the item placed last with the same stamp: how the scan
      // enters files of one moment, newest first, without a walk.
    } else {
      // Behind every item stamped no later than it.
      position = stuffByLastUse.end();
      while (stamp < std::prev(position)->lastUseTime) --position;
    }
  }
  intrusive_ptr_add_ref(stuff.get());
  stuffByLastUse.insert(position, *stuff);
  stuff->bag = weak_from_this();
  placedLast = position == stuffByLastUse.end() ? nullptr : stuff.get();
}

void RK_Bag::RemoveStuff(RK_Stuff* stuff) {
  RK_ScCacheLock lock;
  RemoveStuffGuts(stuff);
}

void RK_Bag::RemoveStuffGuts(RK_Stuff* stuff) {
  if (stuff->bag.lock().get() != this) RKp_FailVerification(402, "stuff not in the right bag");
  if (stuff == placedLast) placedLast = nullptr;
  stuff->bag.reset();
  stuffByLastUse.erase(stuffByLastUse.iterator_to(*stuff));
  intrusive_ptr_release(stuff);
}

bool RK_Bag::Holds(const RK_Stuff& stuff, const boost::weak_ptr<RK_Bag>& self) {
  // Compared by owner, without locking the link: a walk asks on every step.
  return stuff.bagPosition.is_linked() && !stuff.bag.owner_before(self) && !self.owner_before(stuff.bag);
}

void RK_Bag::ClearBagAndSortDir() {
  RK_ScCacheLock lock;
  WalkOldestFirst([](RK_Stuff* stuff) {
    stuff->RemoveFromBagAndSortDir();
    return true;
  });
}

std::size_t RK_Bag::GetStuffCount() const {
  RK_ScCacheLock lock;
  return stuffByLastUse.size();
}
