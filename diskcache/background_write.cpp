// Background disk writes: submitting the write job and the job's body.
//
// A job holds a counted reference to its item, so the item outlives the
// queue. A job that finds writes suspended by a purge, the executor gone or
// cancelled, the item out of every sort directory, its bag gone or not
// caching to disk, no room, or the item's data freed writes nothing. The
// item's links are read under the cache lock (other threads move them), the
// file is written outside it, and the job's own check-out never counts as a
// use of the item.
#include "diskcache/background_write.h"

#include <boost/bind/bind.hpp>
#include <exception>

#include "frame/globals.h"
#include "rkcache/bag.h"
#include "rkcache/lifecycle.h"
#include "rkcache/receipt.h"
#include "rkcache/sortdir.h"
#include "rkcache/stuff.h"

bool RKp_QueueBackgroundWrite(const boost::intrusive_ptr<RK_Stuff>& stuff) {
  const auto executor = RKp_BackgroundExecutor();
  if (!executor) return false;
  executor->Submit(boost::bind(&RK_Stuff::WriteToDiskAsync, stuff.get(), stuff), 0);
  return true;
}

void RK_Stuff::WriteToDiskAsync(boost::intrusive_ptr<RK_Stuff> /*self: keeps the item alive*/) {
  if (RK_G_writesSuspended.load() != 0) return;
  const auto executor = RKp_BackgroundExecutor();
  if (!executor || executor->IsCancelled()) return;

  boost::shared_ptr<RK_SortDir> dir;
  boost::shared_ptr<RK_Bag> owner;
  RK_ScCheckout receipt;
  {
    RK_ScCacheLock lock;
    dir = sortDir.lock();
    if (!dir) return;
    owner = bag.lock();
    if (!owner || !owner->IsDiskCacheEnabled()) return;
    // Room only at the expense of items used less recently than this one.
    bool room = false;
    try {
      room = owner->EnsureDiskSpace(static_cast<std::int64_t>(GetSizeInBytes()), this);
    } catch (...) {
    }
    if (!room) return;
    try {
      receipt.Checkout(this, RK_Checkout_ReadOnly | RK_Checkout_OnlyIfInMemory);
    } catch (...) {
    }
  }
  if (!receipt.DidCheckout()) return;

  // Checks the job's own check-out in without counting it as a use, also
  // when the write lets an error through (a failure to begin quiet errors).
  struct KeepLastUse {
    RK_ScCheckout& receipt;
    ~KeepLastUse() {
      RK_ScCacheLock lock;
      if (receipt.DidCheckout()) {
        try {
          receipt.Release()->Checkin(RK_Checkin_KeepLastUse, boost::posix_time::time_duration());
        } catch (...) {
        }
      }
    }
  } checkin{receipt};
  if (IsInMemory()) PrepAndWrite(owner);
}
