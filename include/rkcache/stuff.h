// RK_Stuff: the base class of everything the cache holds.
//
// The host derives one subclass per kind of result. An object of the
// subclass is both a cached item and, when built to describe what the host
// wants, a request: lookups ask cached items whether they are identical to a
// request or can satisfy it.
//
// Ownership: items are intrusively counted (boost::intrusive_ptr). The sort
// directory holds one reference per indexed item, the bag one per item in
// it, each check-out one. An item is destroyed by its last release, so it
// has left every bag and directory before its destruction begins: no
// container ever names a dying item.
//
// Containers: the bag's order of use and the directory's GUID index are
// intrusive (Boost.Intrusive hooks inside the item), so entering an item
// allocates nothing and a cache hit touches the item, its bucket and its two
// neighbours in the order of use. An item is in at most one bag and at most
// one directory.
//
// Threads: the fields below are guarded by the cache lock (RK_ScCacheLock).
// The check-out count and writeable flag are atomics, so the holder of a
// check-out and the ThrowIf checks may read them without the lock. Item
// virtuals are called with the cache lock held and may re-enter the cache.
#pragma once

#include <atomic>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/intrusive/list.hpp>
#include <boost/intrusive/unordered_set.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <cstdint>
#include <map>

#include "plinth/files.h"
#include "plinth/guid.h"
#include "plinth/refcounted.h"
#include "plinth/streams.h"
#include "rkcache/types.h"

// The factory registry: match name (UTF-16, exact, case-sensitive) to factory.
using RK_FactoryMap = std::map<plinth::utility::SmallUString, RK_Factory>;

class RK_EXPORT RK_Stuff : public plinth::utility::RefCountedObject {
 public:
  // A new unique GUID, no check-outs, last use now, in no bag or directory.
  RK_Stuff();

  // ---- The virtual interface, in slot order (the destructor is slot 0). ----
  // Lookups ask these two of a cached item of the request's GUID, with the
  // request as argument, under the cache lock: first for an item identical
  // to the request, then for one that can satisfy (stand in for) it.
  // Entering an item also asks it whether it can satisfy each older item of
  // its GUID, which it then supersedes. The base class answers true to both.
  virtual bool IdenticalRequest(const RK_Stuff* request) const;
  virtual bool CanSatisfyRequest(const RK_Stuff* request) const;
  // The size of the item's data, whether in memory or not.
  virtual std::uint32_t GetSizeInBytes() = 0;
  // Drops the in-memory data (reporting it to memory statistic 6); true if
  // memory was freed. Called under the cache lock, never while checked out.
  virtual bool FreeMemory() = 0;
  // Whether the data is in memory; also asked without the cache lock.
  virtual bool IsInMemory() = 0;
  // Whether the item may go to the disk cache (base: false).
  virtual bool CanDiskCache() const;
  // The name its factory is registered under: printable ASCII without '.',
  // '/' or '\'. Part of the cache file's name.
  virtual const char* GetSubclassMatchname() const;
  // The bytes the factory needs to rebuild the item; part of the cache
  // file's name, so keep them short.
  virtual void GetHeader(RK_HeaderBytes& header) const;
  // Writes the payload of the cache file. Runs outside the cache lock, on a
  // background thread or the thread checking in with RK_Checkin_WriteNow,
  // while the writer holds a read-only check-out. Throw on failure.
  virtual void Write(plinth::filesupport::OByteStream& stream) const;
  // Reads the payload back into memory (padding may follow it). Runs on the
  // checking-out thread under the cache lock; a throw deletes the file and
  // fails the check-out.
  virtual void Read(plinth::filesupport::IByteStream& stream);
  // Called on the main thread only, under the cache lock, when the item's
  // cache file was deleted; for user-visible state.
  virtual void YourDiskCacheFileWasDeleted() const;
  // Whether the item holds a cache file (base); asked under the cache lock.
  virtual bool IsOnDisk() const;

  // ---- Accessors (no lock; hold RK_ScCacheLock for a consistent view). ----
  plinth::utility::Guid GetGuid() const { return guid; }
  // Fails (verification 390, then 3 is thrown) and changes nothing while the
  // item is in a bag or sort directory: the GUID files it there.
  void SetGuid(const plinth::utility::Guid& g);
  std::uint32_t GetCheckoutCount() const { return checkoutCount.load(std::memory_order_acquire); }
  bool IsCheckedOutWriteable() const { return checkedOutWriteable.load(std::memory_order_acquire); }
  boost::posix_time::ptime GetLastUseTime() const { return lastUseTime; }
  // Read under the cache lock: other threads move the links.
  boost::shared_ptr<RK_Bag> GetBag() const;
  boost::shared_ptr<RK_SortDir> GetSortDir() const;
  // Marks the item as one that must not go to the disk cache. Irreversible.
  // The module never reads the mark: a subclass that honours it answers
  // false from CanDiskCache once it is set.
  void SetNoDiskCache() { noDiskCache = true; }
  bool GetNoDiskCache() const { return noDiskCache; }
  // A copy of the item's cache file, or an empty file object if it has none.
  plinth::filesupport::File GetDiskCacheFile() const;

  // ---- Check-out and check-in. ----
  // REQUIRES: the caller holds a reference to the item.
  RK_CheckoutResult Checkout(int flags);
  // REQUIRES: the caller holds a check-out of the item (else 0x3A04 is thrown).
  void Checkin(int flags, const boost::posix_time::time_duration& cost);
  // REQUIRES: the caller holds the item's only, read-only check-out.
  void ConvertToWriteable();
  // Reads an on-disk item back; true if the data is in memory afterwards.
  bool EnsureInMemory();

  // ---- Entering and leaving the cache. ----
  // Enters the item into bag and into the global sort directory; may queue a
  // background disk write. REQUIRES: bag non-empty; between RK_Birth and RK_Death.
  void AddToBagAndSortDir(const boost::shared_ptr<RK_Bag>& bag,
                          const boost::posix_time::time_duration& computeTime);
  // Takes an item that is not checked out out of its sort directory and bag
  // and frees its memory; does nothing for a checked-out item. Its cache
  // file stays on disk, no longer charged to the bag, and the next scan
  // enters it again as an on-disk item.
  void RemoveFromBagAndSortDir();

  // ---- The subclass factory registry (no lock: register before scanning). ----
  static void RegisterFactory(const char* matchName, const RK_Factory& factory);
  static void Death();

 protected:
  virtual ~RK_Stuff();

  // Check-out state checks for the holder's code. Each reports on the main
  // thread and throws on failure (see errors.h).
  void ThrowIfCheckedOutLessThan(int n) const;  // 0x3A04, message 22
  void ThrowIfCheckedOutMoreThan(int n) const;  // 0x3A03, message 12
  void ThrowIfCheckedOutWriteable() const;      // 0x3A03, message 11

  static RK_FactoryMap* S_factory_funcsP;  // null until the first registration

 private:
  friend class RK_Bag;
  friend class RK_SortDir;
  friend class RK_ScCheckout;
  friend struct RK_StuffContainers;
  RK_TEST_FRIEND;
  // Binds the private write job (diskcache/background_write.h).
  friend bool RKp_QueueBackgroundWrite(const boost::intrusive_ptr<RK_Stuff>& stuff);
  // Builds on-disk items from cache files (diskcache/scan.cpp).
  friend void RKp_ScanOneDiskCacheFile(const plinth::filesupport::File& file);

  // Internal helpers without a test hook stay out of the exported interface.
  // The check-out proper. `self` is a reference to this item, held across
  // the item's callbacks (they may drop it from the cache); on success it
  // becomes the check-out's reference and `self` is left empty.
  // REQUIRES: the cache lock is held.
  RK_INTERNAL RK_CheckoutResult CheckoutUnderLock(int flags, boost::intrusive_ptr<RK_Stuff>& self);
  RK_INTERNAL void TempRemoveFromSortDir();
  // The conversion to writeable under the lock; 0, or the message index of
  // why it was refused.
  RK_INTERNAL int RefuseOrConvert();
  // Enters the item into `bag` and the global directory, both or neither;
  // with usedAt, as last used then (placed among the others by that time),
  // else as used now. REQUIRES: between RK_Birth and RK_Death.
  RK_INTERNAL void EnterGuts(const boost::shared_ptr<RK_Bag>& bag, const boost::posix_time::ptime* usedAt);
  // Links a file of `size` bytes to the item and charges it to chargeTo
  // (none: uncharged). REQUIRES: the cache lock; the item has no file.
  RK_INTERNAL void LinkDiskCacheFile(const boost::shared_ptr<plinth::filesupport::File>& file,
                                     std::int64_t size, RK_Bag* chargeTo);
  // Empties the link and takes its charge off the item's bag; returns the
  // file. REQUIRES: the cache lock; the item has a file.
  RK_INTERNAL boost::shared_ptr<plinth::filesupport::File> UnlinkDiskCacheFile();
  // Sets or empties the link, keeping IsOnDisk's flag and the module's
  // record of linked files with it. REQUIRES: the cache lock.
  void SetDiskCacheLink(const boost::shared_ptr<plinth::filesupport::File>& file);  // test hook too
  // Whether an item holds the file at `path`. REQUIRES: the cache lock.
  RK_INTERNAL static bool IsFileLinked(const plinth::ustring& path);
  // Lets go of the item's cache file without deleting it: un-charged from
  // the item's bag, the link emptied, the item not told; the next scan
  // looks at every file again, so the file returns as an on-disk item.
  RK_INTERNAL void LetGoOfDiskCacheFile();
  // A scanned cache file, of the name this new item was built from. Under
  // the cache lock, and only if the file exists then and no item holds it:
  // given to the first item of the directory identical to this one if that
  // has none (left alone if it has one), else this item enters `bag` with
  // the file, as last used when the file was last modified.
  RK_INTERNAL void EnterScannedFile(const boost::shared_ptr<RK_Bag>& bag,
                                    const boost::shared_ptr<plinth::filesupport::File>& file);
  // Takes an item that is not checked out out of its sort directory and bag
  // and frees its memory; its cache file is deleted (data made obsolete:
  // superseded, discarded) or kept for a later scan.
  RK_INTERNAL void DropFromBagAndSortDir(bool deleteFile);
  bool FreeUpAsMuchAsPossible();
  bool WorthWritingToDiskCache(const boost::posix_time::time_duration& computeTime);
  // The hash the sort directory files a GUID under.
  RK_INTERNAL static std::size_t HashOf(const plinth::utility::Guid& guid);
  static boost::intrusive_ptr<RK_Stuff> CreateSubclass(const char* matchName, const RK_HeaderBytes& header);

  // Disk cache I/O: writes the item's cache file into `bag`'s folder and
  // charges it there (failures are handled inside); reads the payload from
  // the cache file; deletes the cache file (un-charging its size); the body
  // of a background write job.
  void PrepAndWrite(const boost::shared_ptr<RK_Bag>& bag);
  RK_INTERNAL void PrepAndRead();
  RK_INTERNAL void DeleteDiskCacheFile();
  RK_INTERNAL void WriteToDiskAsync(boost::intrusive_ptr<RK_Stuff> self);

  // Safe-mode hooks: unlinking clears them, so "is it linked" can be asked,
  // and a debug build asserts that no item dies while still linked.
  using BagHook =
      boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::safe_link>>;
  // The index keeps each item's hash in its hook: unlinking then never
  // depends on the GUID, which a host could change while the item is indexed.
  using DirHook =
      boost::intrusive::unordered_set_member_hook<boost::intrusive::link_mode<boost::intrusive::safe_link>,
                                                  boost::intrusive::store_hash<true>>;

  // The fields a lookup and a use touch come first, in the order they are
  // touched, so that a hit reads as few cache lines of the item as possible.
  DirHook dirHook;                               // cache lock; the sort directory's GUID index
  plinth::utility::Guid guid;                    // set before entering the cache
  std::size_t guidHash;                          // HashOf(guid), kept with it
  std::atomic<std::uint32_t> checkoutCount{0};   // written under the cache lock
  std::atomic<bool> checkedOutWriteable{false};  // written under the cache lock or by the sole holder
  bool noDiskCache = false;
  std::atomic<bool> onDisk{false};  // written with diskCacheFile; IsOnDisk reads it from any thread
  bool aloneInGroup = false;        // cache lock; the only item of its GUID in its directory's index
  BagHook bagPosition;                   // cache lock; the item's place in its bag's order of use
  boost::posix_time::ptime lastUseTime;  // cache lock; the clock's reading at the last use
  boost::weak_ptr<RK_Bag> bag;           // cache lock
  std::uint64_t dirSequence = 0;         // cache lock; order of entry into the directory
  boost::shared_ptr<plinth::filesupport::File> diskCacheFile;  // cache lock; set only by SetDiskCacheLink
  std::int64_t diskCacheCharge = 0;     // cache lock; what diskCacheFile added to the bag's total
  boost::weak_ptr<RK_SortDir> sortDir;  // cache lock, or the sole writeable holder
};

// Counting goes through the item's own table of virtual operations: the same
// two operations of the platform's counted-object interface, without the
// detour through its virtual base, whose table pointer lies at the far end of
// the object and would cost the hit path another cache line.
inline void intrusive_ptr_add_ref(const RK_Stuff* stuff) {
  stuff->AddRef();
}
inline void intrusive_ptr_release(const RK_Stuff* stuff) {
  stuff->Release();
}

// The intrusive containers that hold items: a bag's order of use and a sort
// directory's GUID index. Whoever links an item into one of them takes a
// counted reference for it, and drops it after unlinking.
struct RK_StuffContainers {
  // Oldest use first.
  using ByLastUse = boost::intrusive::list<
      RK_Stuff, boost::intrusive::member_hook<RK_Stuff, RK_Stuff::BagHook, &RK_Stuff::bagPosition>,
      boost::intrusive::constant_time_size<true>>;

  struct GuidHash {
    std::size_t operator()(const RK_Stuff& stuff) const { return stuff.guidHash; }
  };
  struct GuidEqual {
    bool operator()(const RK_Stuff& a, const RK_Stuff& b) const { return a.guid == b.guid; }
  };
  // Items of one GUID stand together; their order inside the group is the
  // container's, so entry order is kept in dirSequence.
  using ByGuid = boost::intrusive::unordered_multiset<
      RK_Stuff, boost::intrusive::member_hook<RK_Stuff, RK_Stuff::DirHook, &RK_Stuff::dirHook>,
      boost::intrusive::hash<GuidHash>, boost::intrusive::equal<GuidEqual>,
      boost::intrusive::power_2_buckets<true>, boost::intrusive::constant_time_size<true>>;
};
