// Lookup and check-out by request: the cache hit path.
//
// Only the request GUID's group is examined, at most twice: first for an
// item identical to the request, then for one that can satisfy it. Finding
// and checking out happen under one hold of the cache lock, so the chosen
// item cannot be evicted or changed in between.
#include "frame/globals.h"
#include "frame/profile.h"
#include "rkcache/lifecycle.h"
#include "rkcache/sortdir.h"
#include "rkcache/stuff.h"

RK_CheckoutResult RK_SortDir::FindAndCheckout(const RK_Stuff* request, int flags, RK_Stuff** found,
                                              bool* wasOnDisk) {
  RK_PROFILE_SCOPE(RKp_Profile_SortDirFindAndCheckout);
  RK_ScCacheLock lock;
  return FindAndCheckoutUnderLock(request, flags, found, wasOnDisk);
}

RK_CheckoutResult RK_SortDir::FindAndCheckoutUnderLock(const RK_Stuff* request, int flags, RK_Stuff** found,
                                                       bool* wasOnDisk) {
  *found = nullptr;
  // The group is walked in entry order by looking up, each time, the
  // candidate that entered next after the one tried last: asking or
  // checking out a candidate may change the directory (a failed read-back
  // deletes a cache file; item callbacks may re-enter the cache and add or
  // drop items), so no plain pointer is kept across a callback. Items that
  // enter during the walk are not offered. A hit on the group's first
  // candidate walks its bucket once and copies nothing.
  const std::uint64_t upTo = nextSequence;
  for (int pass = 0; pass < 2; ++pass) {
    std::uint64_t after = 0;
    while (RK_Stuff* candidate = NextOfGroup(*request, after, upTo)) {
      after = candidate->dirSequence;
      // Held across its own callbacks, which may drop it from the cache; on
      // success this is the check-out's reference, so a hit takes no other.
      boost::intrusive_ptr<RK_Stuff> held(candidate);
      const std::int64_t countBefore = changeCount.load(std::memory_order_relaxed);
      const bool matches =
          pass == 0 ? candidate->IdenticalRequest(request) : candidate->CanSatisfyRequest(request);
      if (!matches) continue;
      if (wasOnDisk) *wasOnDisk = candidate->IsOnDisk();
      // Dropped by those callbacks: no longer the cache's to hand out. Every
      // change to the directory moves its change count.
      if (changeCount.load(std::memory_order_relaxed) != countBefore && !Indexes(*request, candidate)) continue;
      RK_CheckoutResult result;
      {
        // The check-out's own scope, as a direct Checkout opens it; the
        // lock is held already.
        RK_PROFILE_SCOPE(RKp_Profile_StuffCheckout);
        result = candidate->CheckoutUnderLock(flags, held);
      }
      if (result != RK_CheckoutResult_NotCheckedOut) {
        *found = candidate;
        return result;
      }
    }
  }
  return RK_CheckoutResult_NotCheckedOut;
}
