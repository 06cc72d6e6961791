// RK_SortDir: the index through which cached items are found again, grouped
// by GUID; within a group, items stand in the order they were added.
//
// Ownership: the directory holds one counted reference per indexed item; it
// is what keeps an item alive while nobody has it checked out. Must be owned
// by a boost::shared_ptr before items are added.
//
// The index is intrusive: an item's hash (boost::hash_range over the 16
// bytes of its GUID) is computed whenever the GUID is set and kept with it,
// and the bucket array is the only memory the directory allocates.
// Threads: operations take the cache lock themselves; GetLastChangeTime
// reads an atomic counter without it.
#pragma once

#include <atomic>
#include <boost/container/small_vector.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "host/hk.h"
#include "rkcache/stuff.h"

class RK_EXPORT RK_SortDir : public HK_MemTrackedObject, public boost::enable_shared_from_this<RK_SortDir> {
 public:
  RK_SortDir();
  // Releases the items it still indexes. Never throws.
  ~RK_SortDir();
  RK_SortDir(const RK_SortDir&) = delete;
  RK_SortDir& operator=(const RK_SortDir&) = delete;

  // Indexes the item at the end of its GUID's group, after dropping older
  // items of the group that the new one can stand in for.
  // REQUIRES: the item is not indexed already.
  void AddStuff(boost::intrusive_ptr<RK_Stuff> stuff);
  // Fails (verification 1381 or 1382, then 3 is thrown) if the item is not
  // in this directory or is checked out writeable.
  void RemoveStuff(RK_Stuff* stuff);
  // A counter that moves on every change of the index or of where an indexed
  // item's data lives. Despite the name, a count, not a time.
  std::int64_t GetLastChangeTime() const { return changeCount.load(); }

  // Finds an item of the request's GUID that is identical to the request,
  // else one that can satisfy it, and checks it out with `flags`, all under
  // one lock. On success *found is the item (the check-out holds its
  // reference). *wasOnDisk, if given, receives IsOnDisk() of each candidate
  // tried. REQUIRES: request non-null and held by the caller; found non-null.
  RK_CheckoutResult FindAndCheckout(const RK_Stuff* request, int flags, RK_Stuff** found, bool* wasOnDisk);

  // The number of indexed items (under the cache lock).
  std::size_t GetStuffCount() const;

  // Scans the disk cache folder once (see diskcache/scan.cpp): the cache
  // files created since the previous scan began become on-disk items of the
  // global bag and directory. Waits for a scan that is running. Then keeps
  // this directory rescanned every 60 seconds, unless the module was born to
  // scan once or a chain of rescans exists already. The first scan is
  // queued when the disk cache is first configured. Throws only a status of
  // the host's quiet-error service.
  void ScanDiskCacheDir();

 private:
  friend class RK_Stuff;
  friend class RK_Bag;  // the purge counts a change
  friend class RK_ScCheckout;
  RK_TEST_FRIEND;

  using Buckets = std::unique_ptr<RK_StuffContainers::ByGuid::bucket_type[]>;

  // FindAndCheckout without its profiler scope and lock. REQUIRES: the cache lock is held.
  RK_INTERNAL RK_CheckoutResult FindAndCheckoutUnderLock(const RK_Stuff* request, int flags, RK_Stuff** found,
                                                         bool* wasOnDisk);
  // Whether `item` belongs to `key`'s group: the kept hash first, as the
  // cheaper test.
  RK_INTERNAL static bool InGroupOf(const RK_Stuff& item, const RK_Stuff& key) {
    return item.guidHash == key.guidHash && item.guid == key.guid;
  }
  // Appends the items of `key`'s GUID to `out`, in the order they entered.
  RK_INTERNAL void CollectGroup(const RK_Stuff& key,
                                boost::container::small_vector_base<RK_Stuff*>& out) const;
  // The item of `key`'s GUID that entered first after entry number `after`
  // and no later than entry number `upTo`, or null. REQUIRES: the cache lock.
  RK_INTERNAL RK_Stuff* NextOfGroup(const RK_Stuff& key, std::uint64_t after, std::uint64_t upTo) const;
  // Whether `stuff` is an element of `key`'s group here; compares
  // addresses only, so `stuff` may be any pointer. REQUIRES: the cache lock.
  RK_INTERNAL bool Indexes(const RK_Stuff& key, const RK_Stuff* stuff) const;
  // Unlinks the item if this directory indexes it and drops the
  // directory's reference (which may destroy it); false if it is not here.
  // REQUIRES: the cache lock.
  RK_INTERNAL bool Unindex(RK_Stuff* stuff);
  // Tells the items of `key`'s GUID whether one of them stands alone in
  // its group; called whenever the group gains or loses an item.
  // REQUIRES: the cache lock.
  RK_INTERNAL void MarkLoneMember(const RK_Stuff& key);
  // Doubles the bucket array if one more item would make more than one per
  // bucket. May throw std::bad_alloc, changing nothing.
  RK_INTERNAL void GrowForOneMore();
  // Runs one scan if the conditions allow, with quiet errors around it.
  // Throws only a status of the host's quiet-error service.
  RK_INTERNAL static void ScanOnce();
  // Schedules the next rescan of this directory on the background
  // executor, holding only a weak link to it. A chain's own run passes
  // fromChain; any other caller starts a chain only if none exists.
  RK_INTERNAL void KeepRescanning(bool fromChain);
  RK_INTERNAL static void RescanJob(const boost::weak_ptr<RK_SortDir>& dir);

  Buckets buckets;                         // the index's bucket array
  RK_StuffContainers::ByGuid stuffByGuid;  // cache lock; holds a reference per item
  std::uint64_t nextSequence = 0;          // cache lock; numbers entries in order
  std::atomic<std::int64_t> changeCount{0};
  std::atomic<bool> rescanScheduled{false};  // a chain of rescans exists
};

// Enters one cache file into the global bag and sort directory as an
// on-disk item, gives it to an identical item that has none, or deletes it
// when it cannot be used. Does nothing when the file does not exist.
RK_EXPORT void RK_ScanOneDiskCacheFile(plinth::filesupport::File& file);
