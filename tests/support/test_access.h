// The declared test hook into the module's private state, which the module
// befriends.
#pragma once

#include <algorithm>
#include <boost/intrusive_ptr.hpp>
#include <vector>

#include "rkcache/rkcache.h"

// Forwards calls to private members of RK_Stuff, RK_Bag and RK_SortDir. Readers of the bag's and
// dir's lists take RK_ScCacheLock while they copy them. The raw pointers they return stay usable
// only while something else keeps the items alive.
class RK_TEST_Access {
 public:
  static void ThrowIfCheckedOutLessThan(const RK_Stuff& s, int n) { s.ThrowIfCheckedOutLessThan(n); }
  static void ThrowIfCheckedOutMoreThan(const RK_Stuff& s, int n) { s.ThrowIfCheckedOutMoreThan(n); }
  static void ThrowIfCheckedOutWriteable(const RK_Stuff& s) { s.ThrowIfCheckedOutWriteable(); }
  static bool WorthWritingToDiskCache(RK_Stuff& s, const boost::posix_time::time_duration& d) {
    return s.WorthWritingToDiskCache(d);
  }
  static boost::intrusive_ptr<RK_Stuff> CreateSubclass(const char* name, const RK_HeaderBytes& header) {
    return RK_Stuff::CreateSubclass(name, header);
  }
  static RK_FactoryMap* FactoryRegistry() { return RK_Stuff::S_factory_funcsP; }
  static void SetLastUseTime(RK_Stuff& s, const boost::posix_time::ptime& t) { s.lastUseTime = t; }
  // Stores straight into the atomic, with no checkout taking place.
  static void SetCheckoutCount(RK_Stuff& s, std::uint32_t n) { s.checkoutCount.store(n); }
  static void SetCheckedOutWriteable(RK_Stuff& s, bool w) { s.checkedOutWriteable.store(w); }
  // Links a file as if written (its current size counts as charged);
  // the bag's total is the test's to set.
  static void SetDiskCacheFile(RK_Stuff& s, boost::shared_ptr<plinth::filesupport::File> f) {
    RK_ScCacheLock lock;
    // The charge is the file's present size, or 0 for a null or missing file. It is set under the
    // cache lock together with the link, and the bag's total is left alone.
    s.diskCacheCharge = f && f->Exists() ? static_cast<std::int64_t>(f->Size(0)) : 0;
    s.SetDiskCacheLink(f);
  }
  static boost::weak_ptr<RK_SortDir>& SortDirLink(RK_Stuff& s) { return s.sortDir; }
  static void AddStuffGuts(RK_Bag& b, boost::intrusive_ptr<RK_Stuff> s) { b.AddStuffGuts(std::move(s)); }
  static void SetDiskCacheSize(RK_Bag& b, std::int64_t size) { b.diskCacheSize = size; }
  static void PrepAndWrite(RK_Stuff& s, const boost::shared_ptr<RK_Bag>& b) { s.PrepAndWrite(b); }
  static std::int64_t GetCurFreeSpace(const RK_Bag& b) {
    RK_ScCacheLock lock;
    return b.GetCurFreeSpace();
  }
  static bool EnsureDiskSpace(RK_Bag& b, std::int64_t bytes, const RK_Stuff* spared) {
    // Unlike GetCurFreeSpace, this takes no lock of its own.
    return b.EnsureDiskSpace(bytes, spared);
  }
  // The bag's items, oldest use first.
  static std::vector<RK_Stuff*> Order(const RK_Bag& b) {
    RK_ScCacheLock lock;
    std::vector<RK_Stuff*> out;
    for (const RK_Stuff& s : b.stuffByLastUse) out.push_back(const_cast<RK_Stuff*>(&s));
    return out;
  }
  // The items of one GUID, in group order.
  static std::vector<RK_Stuff*> Group(const RK_SortDir& d, const RK_Stuff& key) {
    RK_ScCacheLock lock;
    std::vector<RK_Stuff*> out;
    // equal_range gives every item the GUID index treats as equal to key. The sort by dirSequence
    // then gives group order, whatever order the index holds them in.
    const auto range = d.stuffByGuid.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) out.push_back(const_cast<RK_Stuff*>(&*it));
    std::sort(out.begin(), out.end(),
              [](RK_Stuff* a, RK_Stuff* b) { return a->dirSequence < b->dirSequence; });
    return out;
  }
};
