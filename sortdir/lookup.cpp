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
  // The walk works on a copy of the group: asking or checking out a
  // candidate may change the directory (a failed read-back deletes a cache
  // file; item callbacks may re-enter the cache and add or drop items). The
  // copy holds plain pointers, valid while the directory holds their items;
  // every change to the directory moves its change count, and then a
  // candidate is asked or offered only if it is still an element of the
  // group. That test compares addresses and never touches a candidate that
  // may have died.
  boost::container::small_vector<RK_Stuff*, 4> candidates;
  CollectGroup(*request, candidates);
  if (candidates.empty()) return RK_CheckoutResult_NotCheckedOut;
  const std::int64_t startCount = changeCount.load(std::memory_order_relaxed);
  auto stillIndexed = [&](RK_Stuff* candidate) {
    if (changeCount.load(std::memory_order_relaxed) == startCount) return true;
    const auto now = stuffByGuid.equal_range(*request);
    for (auto it = now.first; it != now.second; ++it)
      if (&*it == candidate) return true;
    return false;
  };

  for (int pass = 0; pass < 2; ++pass) {
    for (RK_Stuff* candidate : candidates) {
      if (!stillIndexed(candidate)) continue;
      // Held across its own callbacks, which may drop it from the cache; on
      // success this is the check-out's reference, so a hit takes no other.
      boost::intrusive_ptr<RK_Stuff> held(candidate);
      const bool matches =
          pass == 0 ? candidate->IdenticalRequest(request) : candidate->CanSatisfyRequest(request);
      if (!matches) continue;
      if (wasOnDisk) *wasOnDisk = candidate->IsOnDisk();
      // Dropped by those callbacks: no longer the cache's to hand out.
      if (!stillIndexed(candidate)) continue;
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
