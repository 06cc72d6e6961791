// RK_Stuff: construction, destruction, the base class's virtual answers, the
// bag's ordering and the check-out state checks.
//
// An item's states: free (in no bag, or in bag and sort directory with no
// check-out), checked out read-only (checkoutCount >= 1), checked out
// writeable (checkoutCount == 1, out of its sort directory), on disk only
// (diskCacheFile set, memory freed), and dropped while still held (in no bag
// or sort directory, alive through a host or check-out reference).
// Invariants: checkedOutWriteable implies checkoutCount == 1; each check-out
// holds one reference, so a checked-out item is never destroyed.
#include "rkcache/stuff.h"

#include <boost/functional/hash.hpp>

#include "frame/globals.h"
#include "frame/report.h"
#include "rkcache/bag.h"
#include "rkcache/errors.h"
#include "rkcache/lifecycle.h"
#include "rkcache/sortdir.h"

RK_Stuff::RK_Stuff()
    : guid(plinth::utility::Guid::CreateUnique()), guidHash(HashOf(guid)), lastUseTime(RK_Now()) {}

std::size_t RK_Stuff::HashOf(const plinth::utility::Guid& g) {
  const std::array<unsigned char, 16> bytes = g.GuidToBytes();
  return boost::hash_range(bytes.begin(), bytes.end());
}

void RK_Stuff::SetGuid(const plinth::utility::Guid& g) {
  // A free item (a request, or one not entered yet) belongs to its builder
  // alone, so the usual call takes no lock. In a bag or directory the GUID
  // files the item: changed there, it could no longer be found or removed.
  if (dirHook.is_linked() || bagPosition.is_linked()) {
    RK_ScCacheLock lock;
    if (dirHook.is_linked() || bagPosition.is_linked())
      RKp_FailVerification(390, "can't change the GUID of stuff in a bag or sortdir");
  }
  guid = g;
  guidHash = HashOf(g);
}

boost::shared_ptr<RK_Bag> RK_Stuff::GetBag() const {
  RK_ScCacheLock lock;
  return bag.lock();
}

boost::shared_ptr<RK_SortDir> RK_Stuff::GetSortDir() const {
  RK_ScCacheLock lock;
  return sortDir.lock();
}

// Only the last release gets here, and every bag and directory holds a
// reference while it holds the item: no container can still name it. The
// weak links and the file reference go with the fields; the cache file
// stays on disk, free for a later scan to enter.
RK_Stuff::~RK_Stuff() {
  // Nobody else can reach the item to change its link now.
  if (!diskCacheFile) return;
  try {
    RK_ScCacheLock lock;
    SetDiskCacheLink(nullptr);
  } catch (...) {
  }
}

bool RK_Stuff::IdenticalRequest(const RK_Stuff*) const {
  return true;
}

bool RK_Stuff::CanSatisfyRequest(const RK_Stuff*) const {
  return true;
}

bool RK_Stuff::CanDiskCache() const {
  return false;
}

const char* RK_Stuff::GetSubclassMatchname() const {
  return nullptr;
}

void RK_Stuff::GetHeader(RK_HeaderBytes&) const {}

void RK_Stuff::Write(plinth::filesupport::OByteStream&) const {}

void RK_Stuff::Read(plinth::filesupport::IByteStream&) {}

void RK_Stuff::YourDiskCacheFileWasDeleted() const {}

bool RK_Stuff::IsOnDisk() const {
  return onDisk.load(std::memory_order_acquire);
}

// The checks read the count without the lock: they run on the thread that
// holds (or should hold) the check-out, whose own count cannot change under it.
// The comparisons are unsigned, so a negative n turns into a huge bound.
void RK_Stuff::ThrowIfCheckedOutLessThan(int n) const {
  if (GetCheckoutCount() < static_cast<std::uint32_t>(n)) RKp_ThrowUserError(RK_ModuleErrorNotCheckedOut, 22);
}

void RK_Stuff::ThrowIfCheckedOutMoreThan(int n) const {
  if (GetCheckoutCount() > static_cast<std::uint32_t>(n)) RKp_ThrowUserError(RK_ModuleErrorCheckout, 12);
}

void RK_Stuff::ThrowIfCheckedOutWriteable() const {
  if (IsCheckedOutWriteable()) RKp_ThrowUserError(RK_ModuleErrorCheckout, 11);
}
