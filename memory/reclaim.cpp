// Memory reclamation: giving memory back, least recently used first,
// cheapest first.
//
// For one item that is not checked out:
//   in memory and on disk  -> its memory can be freed; it stays indexed and
//                             is read back by a later check-out;
//   in memory only         -> freeing it loses it, so it leaves bag and index;
//   neither                -> it holds nothing and leaves bag and index.
// A checked-out item is never freed or dropped here.
//
// The cache keeps no byte count for this: it measures each step through the
// host's memory statistic 6, which falls as items release memory.
#include <cstdint>
#include <exception>

#include "frame/globals.h"
#include "host/hk.h"
#include "rkcache/bag.h"
#include "rkcache/lifecycle.h"
#include "rkcache/sortdir.h"
#include "rkcache/stuff.h"

namespace {

std::uint64_t ReadMemoryStat() {
  std::uint64_t value = 0;
  if (const int status = HK_GetMemoryStat(HK_MemStatItemBytes, &value)) throw status;
  return value;
}

}  // namespace

bool RK_Stuff::FreeUpAsMuchAsPossible() {
  RK_ScCacheLock lock;
  if (GetCheckoutCount() != 0) return false;
  bool freed = false;
  if (IsInMemory()) {
    freed = FreeMemory();
    if (freed) {
      if (RK_SortDir* global = RK_G_locked.sortDir) global->changeCount.fetch_add(1);
    }
  }
  if (IsInMemory() || IsOnDisk()) return freed;
  // Nothing left to find it by: it leaves index and bag. Either may hold
  // the last reference, so hold one until both are done.
  const boost::intrusive_ptr<RK_Stuff> keep(this);
  if (const boost::shared_ptr<RK_SortDir> dir = sortDir.lock()) dir->RemoveStuff(this);
  if (const boost::shared_ptr<RK_Bag> b = bag.lock()) b->RemoveStuffGuts(this);
  return freed;
}

void RK_Stuff::RemoveFromBagAndSortDir() {
  DropFromBagAndSortDir(false);
}

void RK_Stuff::DropFromBagAndSortDir(bool deleteFile) {
  RK_ScCacheLock lock;
  if (GetCheckoutCount() != 0) return;
  // Declared after the guard: if it is the last reference, the item dies
  // inside the lock, before the guard is released.
  const boost::intrusive_ptr<RK_Stuff> keep(this);
  // The bag's total must count only files its size limit can still reach,
  // so the file is un-charged while the item is still in its bag: deleted
  // when its data is obsolete, else kept on disk for a later scan (or the
  // next run) to enter as an on-disk item.
  if (deleteFile) {
    DeleteDiskCacheFile();
  } else {
    LetGoOfDiskCacheFile();
  }
  if (const boost::shared_ptr<RK_SortDir> dir = sortDir.lock()) dir->RemoveStuff(this);
  if (const boost::shared_ptr<RK_Bag> b = bag.lock()) b->RemoveStuff(this);
  FreeMemory();
}

RK_Bag::FreeUpResult RK_Bag::FreeUpSomeMemory(std::uint64_t wanted) {
  const std::uint64_t start = ReadMemoryStat();
  std::uint64_t current = start;
  // Signed on purpose: the statistic may rise while we walk.
  const auto freedEnough = [&] {
    const std::int64_t dropped = static_cast<std::int64_t>(start - current);
    return dropped > 0 && static_cast<std::uint64_t>(dropped) > wanted;
  };

  RK_ScCacheLock lock;
  // More than this guard's hold means this thread held the lock already (an
  // item callback or an allocation inside a cache operation). Freeing then
  // could pull items out from under the caller.
  const bool nested = RK_G_locked.bag && RK_G_cacheLock.HoldsOfThisThread() > 1;
  if (!nested) {
    const std::size_t startCount = stuffByLastUse.size();
    int walked = 0;
    for (int pass = 1; pass <= 2 && !freedEnough(); ++pass) {
      WalkOldestFirst([&](RK_Stuff* stuff) {
        if (freedEnough()) return false;
        ++walked;
        if (!stuff->IsInMemory()) return true;
        if (pass == 1) {
          if (stuff->IsOnDisk() && stuff->FreeUpAsMuchAsPossible()) current = ReadMemoryStat();
        } else if (!stuff->IsOnDisk()) {
          try {
            stuff->RemoveFromBagAndSortDir();
          } catch (...) {
            // One item that cannot be dropped must not stop the rest.
          }
          current = ReadMemoryStat();
        }
        return true;
      });
    }
    const std::size_t endCount = stuffByLastUse.size();
    JOT_sprintf(0, "RK", "PURGE_STATS", "numFreed:%d, numWalked:%d, Total: %d",
                static_cast<int>(startCount - endCount), walked, static_cast<int>(endCount));
  }

  const std::int64_t dropped = static_cast<std::int64_t>(start - current);
  if (dropped <= 0) return FreeUpResult_NothingFreed;
  if (static_cast<std::uint64_t>(dropped) > wanted) return FreeUpResult_FreedEnough;
  return FreeUpResult_FreedSome;
}

void RK_Bag::PurgeAllMemoryCaches() {
  RK_ScCacheLock lock;
  WalkOldestFirst([](RK_Stuff* stuff) {
    stuff->FreeUpAsMuchAsPossible();
    return true;
  });
}
