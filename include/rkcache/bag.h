// RK_Bag: the memory cache proper. Every item the cache knows, in memory, on
// disk or both, ordered by last use (oldest first): the order in which
// clearing, reclamation and size reporting walk the items.
//
// Ownership: the bag holds one counted reference per item in it, so an item
// leaves its bag before it can die; an item that a host drops while it is
// still in a bag lives on until it leaves (RemoveStuff, ClearBagAndSortDir,
// reclamation, or the bag's destruction). Every bag must be owned by a
// boost::shared_ptr before items are added (items keep a weak reference to
// their bag).
//
// Order: the order of uses. Entering an item or using it (a check-in that
// counts as a use) moves it to the young end; an item's last use time is the
// clock's reading at that use, so a wall clock set back changes the stamps
// but never the order.
// Threads: operations take the cache lock themselves unless marked; the lock
// is recursive, so they may be called from item callbacks.
#pragma once

#include <atomic>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/intrusive_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include "host/hk.h"
#include "plinth/files.h"
#include "rkcache/stuff.h"

class RK_EXPORT RK_Bag : public HK_MemTrackedObject, public boost::enable_shared_from_this<RK_Bag> {
 public:
  enum FreeUpResult {
    FreeUpResult_NothingFreed = 0,  // the memory statistic did not drop
    FreeUpResult_FreedSome = 1,     // it dropped, by no more than asked
    FreeUpResult_FreedEnough = 2,   // it dropped by more than asked
  };

  RK_Bag();
  // Releases the items it still holds (they stay indexed in their sort
  // directory and no longer name a bag). Never throws.
  virtual ~RK_Bag();
  // Copies the disk cache settings and totals (enabled, folder, root path,
  // limit, size, version). Items are not copied: an item is in at most one
  // bag, so each bag keeps its own. Takes no lock.
  RK_Bag& operator=(const RK_Bag& other);

  // Stamps the item's last use with now and enters it.
  // Fails (verification 380, then 3 is thrown) if the item is in a bag already.
  void AddStuff(boost::intrusive_ptr<RK_Stuff> stuff);
  // Fails (verification 402, then 3 is thrown) if the item is not in this bag.
  void RemoveStuff(RK_Stuff* stuff);
  // Takes every item that is not checked out out of this bag and its sort
  // directory (RK_Stuff::RemoveFromBagAndSortDir: their cache files stay).
  void ClearBagAndSortDir();

  void EnableDiskCache(bool enable) { diskCacheEnabled.store(enable); }
  bool IsDiskCacheEnabled() const { return diskCacheEnabled.load(); }
  // The version given to SetDiskCacheInfo, bit 31 cleared; 0 before.
  std::uint32_t GetAppVersion() const { return appVersion.load(); }

  // ---- The disk cache: where, how large, and the free-space policy ----
  // Points the disk cache at `root` (which must exist): builds the folder
  // tree below it (diskcache/layout.h), stores the size limit in
  // megabytes and the application version, reads the host's three disk
  // cache preferences, deletes least recently used cache files if the limit
  // shrank, and queues the first folder scan (once per process). Turning
  // disk caching on is EnableDiskCache's. Throws RK_ModuleErrorDiskCacheFolder
  // (reported first on the main thread) when the folder cannot be used, and
  // the status of a failing computer-name or preference query.
  // REQUIRES: after RK_Birth; the first successful call before RK_StopAllAsyncWork.
  void SetDiskCacheInfo(const plinth::filesupport::Dir& root, std::uint32_t sizeLimitMB,
                        std::uint32_t appVersion);
  // The machine folder that holds this bag's cache files (empty before the
  // first successful SetDiskCacheInfo).
  plinth::filesupport::Dir GetDiskCacheDirSpec() const;
  // True when the volume's free space above the floor, not the size limit,
  // is what bounds the disk cache. Throws io_error if the volume cannot be asked.
  bool IsDiskCacheLimitedDueToDriveSpace() const;
  // The cache files that making room may delete (those of items not
  // checked out), in the order it deletes them: least recently used first,
  // each with its item's last use.
  std::vector<std::pair<plinth::filesupport::File, boost::posix_time::ptime>> GetDeletableCacheFiles() const;

  // Empties the disk cache this bag uses and this machine's caches of the
  // other versions of the same major version (diskcache/purge.cpp; the
  // major version is the one packed into the application version, see
  // RK_MajorOfAppVersion, and must be the leading number of the host's
  // version string, else nothing is purged),
  // reporting progress as (done, total), 256 units per cache. Items lose
  // their files without being told; items that were only on disk and are
  // not checked out leave the cache. Never throws an int or a
  // std::exception: failures are traced (category "DiskCache").
  void PurgeAllDiskCaches(boost::function<void(int, int)> progress);

  // Frees memory, least recently used first, until memory statistic 6 has
  // dropped by more than `wanted`: first the memory of items also on disk,
  // then items that live in memory only. A call made while the calling
  // thread holds the cache lock frees nothing.
  FreeUpResult FreeUpSomeMemory(std::uint64_t wanted);
  // Frees the memory of every item that is not checked out; drops those that
  // are then neither in memory nor on disk.
  void PurgeAllMemoryCaches();

  // Sums of GetSizeInBytes() of the items in memory and of those on disk.
  void GetCacheSizesInBytes(std::uint64_t& memoryBytes, std::uint64_t& diskBytes) const;
  // The size of the cache files charged to this bag.
  std::int64_t GetCurrentDiskCacheSize() const;

  // The number of items in the bag (under the cache lock).
  std::size_t GetStuffCount() const;

 private:
  friend class RK_Stuff;
  RK_TEST_FRIEND;

  // The same as AddStuff / RemoveStuff without taking the lock and (for
  // AddStuffGuts) without stamping: the item keeps its last use time and is
  // placed by it among the others, in constant time when it belongs at
  // either end. RemoveStuffGuts drops the bag's reference, which may destroy
  // the item: callers that use it afterwards hold one of their own.
  // REQUIRES: the cache lock is held.
  void AddStuffGuts(boost::intrusive_ptr<RK_Stuff> stuff);
  void RemoveStuffGuts(RK_Stuff* stuff);
  // Records a use of an item of this bag at `now`: stamps it and moves it
  // to the young end. REQUIRES: the cache lock is held; the item is in this bag.
  // (Inline: every check-in that counts as a use calls it.)
  void MarkUsed(RK_Stuff* stuff, const boost::posix_time::ptime& now) {
    if (stuff == placedLast) placedLast = nullptr;
    stuff->lastUseTime = now;
    stuffByLastUse.splice(stuffByLastUse.end(), stuffByLastUse, stuffByLastUse.iterator_to(*stuff));
  }

  // How many bytes the disk cache may still grow by: the room under the
  // limit, or less if the volume's free space above the floor is less.
  // Zero or negative when the cache is at or over its limit. Throws
  // io_error if the volume cannot be asked. REQUIRES: the cache lock is held.
  std::int64_t GetCurFreeSpace() const;
  // Deletes the cache files of the least recently used items that are not
  // checked out, until GetCurFreeSpace() is at least bytesNeeded, never one
  // of `spared` (an item of this bag, or null) or of an item used after it.
  // Returns whether there is room.
  bool EnsureDiskSpace(std::int64_t bytesNeeded, const RK_Stuff* spared);

  // Purges the current cache's folder (the bag's own): progress counts from
  // index * 256 of count * 256.
  RK_INTERNAL void RKp_PurgeCurrentDiskCache_BagAware(boost::function<void(int, int)> progress,
                                                      const plinth::filesupport::Dir& folder, int index,
                                                      int count);

  // Calls act(item) on each item, oldest first, until act returns false.
  // The walk holds a reference to the item it acts on and to the next one,
  // so act may take items out of the bag (which may destroy them): it goes
  // on after the current item if that is still here, else at the next one,
  // else from the start, after calling restarted() (the walk may then meet
  // items it has met before). REQUIRES: the cache lock is held.
  template <class Act>
  void WalkOldestFirst(Act&& act) {
    WalkOldestFirst(act, [] {});
  }
  template <class Act, class Restarted>
  void WalkOldestFirst(Act&& act, Restarted&& restarted) {
    const boost::weak_ptr<RK_Bag> self = weak_from_this();
    auto it = stuffByLastUse.begin();
    while (it != stuffByLastUse.end()) {
      const boost::intrusive_ptr<RK_Stuff> current(&*it);
      auto after = std::next(it);
      const boost::intrusive_ptr<RK_Stuff> next(after != stuffByLastUse.end() ? &*after : nullptr);
      if (!act(current.get())) return;
      if (Holds(*current, self)) {
        it = std::next(stuffByLastUse.iterator_to(*current));
      } else if (next && Holds(*next, self)) {
        it = stuffByLastUse.iterator_to(*next);
      } else if (next) {
        restarted();
        it = stuffByLastUse.begin();
      } else {
        it = stuffByLastUse.end();
      }
    }
  }
  // The item is in the bag whose weak self-reference is `self`.
  // REQUIRES: the cache lock is held.
  static bool Holds(const RK_Stuff& stuff, const boost::weak_ptr<RK_Bag>& self);

  RK_StuffContainers::ByLastUse stuffByLastUse;  // cache lock; holds a reference per item
  // The item AddStuffGuts last placed inside the order (not at its young
  // end), while it stays where it was placed. Cache lock.
  RK_Stuff* placedLast = nullptr;
  std::atomic<bool> diskCacheEnabled{false};  // atomic: read without the lock
  plinth::filesupport::Dir diskCacheDir;      // cache lock
  plinth::ustring diskCacheRootPath;          // cache lock
  std::int64_t diskCacheSizeLimit = 0;        // bytes; cache lock
  std::int64_t diskCacheSize = 0;             // bytes; cache lock
  std::atomic<std::uint32_t> appVersion{0};   // bit 31 always clear; read without the lock
};
