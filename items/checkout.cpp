// Check-out and check-in of an item.
//
// The states of one item and how it moves between them:
//
//   free (count 0) --Checkout(read-only)--> checked out read-only (count n >= 1)
//   free --Checkout(writeable)--> checked out writeable (count 1, out of its
//        sort directory, `sortDir` still naming it so check-in can put it back)
//   read-only, count 1 --ConvertToWriteable--> writeable (cache file deleted)
//   any checked-out state --Checkin--> one check-out fewer; the last check-in
//        of a writeable check-out puts the item back into its directory
//   on disk only (not in memory, has a cache file): a read-only check-out
//        reads it back while it holds the cache lock
//
// Invariants, all under the cache lock:
//   checkedOutWriteable implies checkoutCount == 1;
//   an item checked out writeable is in no sort directory;
//   every outstanding check-out holds one reference to the item, so a
//   checked-out item is never destroyed.
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cassert>
#include <exception>

#include "diskcache/background_write.h"
#include "frame/globals.h"
#include "frame/profile.h"
#include "frame/report.h"
#include "frame/trace.h"
#include "rkcache/bag.h"
#include "rkcache/errors.h"
#include "rkcache/lifecycle.h"
#include "rkcache/sortdir.h"
#include "rkcache/stuff.h"

namespace {

// Message indexes of the module's table used here.
constexpr int kMsgCheckedOutWriteable = 11;   // "cached item already checked-out read/write"
constexpr int kMsgAlreadyCheckedOut = 12;     // "cannot check-out read/write already checked-out item"
constexpr int kMsgNotCheckedOut = 19;         // "cannot reference an ID which is not checked out"
constexpr int kMsgConvertNotCheckedOut = 22;  // "can't convert to writeable when not checked out"

}  // namespace

RK_CheckoutResult RK_Stuff::Checkout(int flags) {
  // Opened before the lock, so that time spent waiting for it is measured.
  RK_PROFILE_SCOPE(RKp_Profile_StuffCheckout);
  RK_ScCacheLock lock;
  boost::intrusive_ptr<RK_Stuff> self(this);
  return CheckoutUnderLock(flags, self);
}

RK_CheckoutResult RK_Stuff::CheckoutUnderLock(int flags, boost::intrusive_ptr<RK_Stuff>& self) {
  if (checkedOutWriteable.load(std::memory_order_relaxed))
    RKp_ThrowUserError(RK_ModuleErrorCheckout, kMsgCheckedOutWriteable);
  const bool writeable = (flags & RK_Checkout_ReadOnly) == 0;
  const std::uint32_t count = checkoutCount.load(std::memory_order_relaxed);
  if (writeable && count > 0) RKp_ThrowUserError(RK_ModuleErrorCheckout, kMsgAlreadyCheckedOut);

  const bool inMemory = IsInMemory();
  if ((flags & RK_Checkout_OnlyIfInMemory) && !inMemory) return RK_CheckoutResult_NotCheckedOut;

  // From here on, any failure takes the count off again. `self` keeps the
  // item alive meanwhile: taking it out of its directory drops the
  // directory's reference, which may be the only other one.
  checkoutCount.store(count + 1, std::memory_order_release);
  bool ok = false;
  try {
    if (!writeable && !inMemory && (flags & RK_Checkout_DontRead) == 0 && IsOnDisk()) {
      // The read-back runs under the cache lock: the item cannot be evicted
      // or changed while its data arrives. A failed read fails the check-out
      // whatever the other flags say.
      ok = EnsureInMemory();
    } else {
      ok = inMemory || (flags & RK_Checkout_EvenIfNotInMemory) ||
           ((flags & RK_Checkout_DontRead) && IsOnDisk());
    }
    // A writeable check-out leaves the directory only once it is sure to
    // succeed: one that fails its final test never disturbs the directory,
    // so the item stays where lookups find it.
    if (ok && writeable) TempRemoveFromSortDir();
  } catch (...) {
    checkoutCount.store(checkoutCount.load(std::memory_order_relaxed) - 1, std::memory_order_release);
    throw;
  }
  if (!ok) {
    checkoutCount.store(checkoutCount.load(std::memory_order_relaxed) - 1, std::memory_order_release);
    return RK_CheckoutResult_NotCheckedOut;
  }
  checkedOutWriteable.store(writeable, std::memory_order_release);
  self.detach();  // now the check-out's reference
  return RK_CheckoutResult_CheckedOut;
}

void RK_Stuff::TempRemoveFromSortDir() {
  // Both callers hold the cache lock.
  boost::shared_ptr<RK_SortDir> dir = sortDir.lock();
  if (!dir) return;
  dir->RemoveStuff(this);
  // RemoveStuff cleared the link; it keeps naming the directory while the
  // item is out of it, so that check-in knows where to put it back.
  sortDir = dir;
}

void RK_Stuff::ConvertToWriteable() {
  const int refusal = RefuseOrConvert();
  if (refusal != 0)
    RKp_ThrowUserError(refusal == kMsgConvertNotCheckedOut ? RK_ModuleErrorNotCheckedOut : RK_ModuleErrorCheckout,
                       refusal);
}

int RK_Stuff::RefuseOrConvert() {
  // Checked and changed under the lock: otherwise another thread could check
  // the item out between the count test and the change. A refusal returns
  // its message rather than throwing from here: threads that race for one
  // item meet it routinely, and a frame left by an exception is one that
  // AddressSanitizer's use-after-return check may never give back.
  RK_ScCacheLock lock;
  if (checkedOutWriteable.load(std::memory_order_relaxed)) return kMsgCheckedOutWriteable;
  const std::uint32_t count = checkoutCount.load(std::memory_order_relaxed);
  if (count >= 2) return kMsgAlreadyCheckedOut;
  if (count == 0) return kMsgConvertNotCheckedOut;

  TempRemoveFromSortDir();
  // Marked writeable before the cache file goes: should the deletion's
  // notification throw, the item is already a consistent writeable check-out
  // whose check-in puts it back into its directory.
  checkedOutWriteable.store(true, std::memory_order_release);
  // The copy on disk is about to become stale.
  DeleteDiskCacheFile();
  return 0;
}

bool RK_Stuff::EnsureInMemory() {
  // Under the cache lock, as a check-out's read is: one read-back of an item
  // at a time, and a second holder waits and then finds the data in memory
  // (or, after a failed read, no file), never a file pulled from under it.
  RK_ScCacheLock lock;
  if (!IsInMemory() && IsOnDisk()) {
    // Reading back runs away from the user's action: the host shows no
    // message for what fails inside, and a failure only leaves the item out
    // of memory.
    RKp_ScQuietErrors quiet;
    RKp_Swallow([this] {
      RK_TRACE("RK_Stuff", 10, "RK_Stuff::EnsureInMemory", "pre-prep");
      PrepAndRead();
      RK_TRACE("RK_Stuff", 10, "RK_Stuff::EnsureInMemory", "post-prep");
    });
  }
  return IsInMemory();
}

void RK_Stuff::Checkin(int flags, const boost::posix_time::time_duration& cost) {
  RK_PROFILE_SCOPE(RKp_Profile_StuffCheckin);

  // The clock is read before the lock so that the locked section stays
  // short. Should it fail, or a host callback below, the check-out still
  // ends, the item stays in both its bag and its directory (or leaves
  // both), and the first error is passed on afterwards; a clock failure
  // leaves the item at its old place in the bag.
  const bool restamp = (flags & RK_Checkin_KeepLastUse) == 0;
  boost::posix_time::ptime now;
  std::exception_ptr pending;
  if (restamp) {
    try {
      now = RK_Now();
    } catch (...) {
      pending = std::current_exception();
    }
  }

  // Adopts the check-out's reference, so it is dropped last, when nothing
  // here touches the item any more.
  boost::intrusive_ptr<RK_Stuff> checkoutRef;
  bool wasWriteable = false;
  const bool writeNow =
      (flags & (RK_Checkin_Discard | RK_Checkin_FreeMemory | RK_Checkin_WriteNow)) == RK_Checkin_WriteNow;
  boost::shared_ptr<RK_Bag> decisionBag;  // read under the lock: other threads move the link
  {
    RK_ScCacheLock lock;
    const std::uint32_t count = checkoutCount.load(std::memory_order_relaxed);
    if (count == 0) RKp_ThrowUserError(RK_ModuleErrorNotCheckedOut, kMsgNotCheckedOut);
    checkoutRef.reset(this, false);
    wasWriteable = checkedOutWriteable.load(std::memory_order_relaxed);
    assert(!wasWriteable || count == 1);
    checkedOutWriteable.store(false, std::memory_order_release);
    checkoutCount.store(count - 1, std::memory_order_release);

    if (restamp && !pending) {
      boost::shared_ptr<RK_Bag> keep;
      if (RK_Bag* owner = RKp_BagUnderLock(bag, keep)) {
        // The item's own link names the bag, so the membership checks of a
        // remove-and-add could not fail; the bag moves it directly.
        owner->MarkUsed(this, now);
      } else {
        lastUseTime = now;
      }
    }

    if (wasWriteable) {
      // The holder may have changed the data: a cache file of the old data
      // must go before anyone can find the item again, or it would be read
      // back once the memory is freed. If the item cannot say whether its
      // data is in memory, the file goes all the same.
      bool stale = true;
      try {
        stale = IsInMemory();
      } catch (...) {
        if (!pending) pending = std::current_exception();
      }
      try {
        if (stale) DeleteDiskCacheFile();  // a throwing notification comes after the unlink
      } catch (...) {
        if (!pending) pending = std::current_exception();
      }
      // Put back under the same lock that ends the check-out: a lookup must
      // never find the item in its directory while it is still marked
      // writeable (it would take that for a conflict).
      if (boost::shared_ptr<RK_SortDir> dir = sortDir.lock()) {
        sortDir.reset();
        try {
          dir->AddStuff(checkoutRef);
        } catch (...) {
          // Not back in the directory, so not in the bag either: the item
          // must be in both or in neither.
          if (boost::shared_ptr<RK_Bag> owner = bag.lock()) owner->RemoveStuffGuts(this);
          throw;
        }
      }
      if ((flags & (RK_Checkin_Discard | RK_Checkin_FreeMemory | RK_Checkin_WriteNow)) == 0)
        decisionBag = bag.lock();
    }
  }
  if (pending) std::rethrow_exception(pending);

  if (flags & RK_Checkin_Discard) {
    DropFromBagAndSortDir(true);
    return;
  }
  if (flags & RK_Checkin_FreeMemory) {
    RK_ScCacheLock lock;
    FreeUpAsMuchAsPossible();
    return;
  }
  // Only new data (a writeable check-out) or an explicit request is worth a
  // disk write; a read-only check-in never starts one. Decided outside the
  // lock.
  if (!writeNow && !wasWriteable) return;
  if (!IsInMemory() || !CanDiskCache()) return;
  if (writeNow) {
    RK_DeprioritizeBackgroundWrites();
    WriteToDiskAsync(checkoutRef);
    return;
  }
  if (decisionBag && decisionBag->IsDiskCacheEnabled() && WorthWritingToDiskCache(cost))
    RKp_QueueBackgroundWrite(checkoutRef);
}
