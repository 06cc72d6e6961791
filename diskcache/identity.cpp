// Cache file identity: linking a file to its item, and letting it go.
//
// An item has a cache file exactly while its `diskCacheFile` is set. The
// file's padded length is charged to the item's bag (`diskCacheSize`) when
// the file is linked, and the item remembers the charge (`diskCacheCharge`):
// letting the file go takes exactly that off again, even when the file has
// meanwhile vanished or changed behind the module's back, so the bag's
// total never drifts from the files its items hold. Whoever links a file
// does so under the cache lock, and only to an item that has none.
#include <exception>

#include "diskcache/layout.h"
#include "frame/globals.h"
#include "rkcache/bag.h"
#include "rkcache/lifecycle.h"
#include "rkcache/sortdir.h"
#include "rkcache/stuff.h"

plinth::filesupport::File RK_Stuff::GetDiskCacheFile() const {
  RK_ScCacheLock lock;
  // A subclass may answer IsOnDisk() from state of its own; only a file the
  // item actually holds can be handed out.
  if (IsOnDisk() && diskCacheFile) return *diskCacheFile;
  return plinth::filesupport::File();
}

void RK_Stuff::LinkDiskCacheFile(const boost::shared_ptr<plinth::filesupport::File>& file, std::int64_t size,
                                 RK_Bag* chargeTo) {
  diskCacheFile = file;
  diskCacheCharge = chargeTo ? size : 0;
  if (chargeTo) chargeTo->diskCacheSize += size;
  if (RK_SortDir* dir = RK_G_locked.sortDir) dir->changeCount.fetch_add(1);
}

boost::shared_ptr<plinth::filesupport::File> RK_Stuff::UnlinkDiskCacheFile() {
  boost::shared_ptr<RK_Bag> keep;
  if (RK_Bag* owner = RKp_BagUnderLock(bag, keep)) owner->diskCacheSize -= diskCacheCharge;
  diskCacheCharge = 0;
  boost::shared_ptr<plinth::filesupport::File> file;
  file.swap(diskCacheFile);
  if (RK_SortDir* dir = RK_G_locked.sortDir) dir->changeCount.fetch_add(1);
  return file;
}

void RK_Stuff::DeleteDiskCacheFile() {
  // The link is tested under the lock: writers set it under the lock from
  // other threads (background writes, the scan), so an unlocked test would
  // be a data race.
  RK_ScCacheLock lock;
  if (!diskCacheFile) return;
  const boost::shared_ptr<plinth::filesupport::File> file = UnlinkDiskCacheFile();
  // A file that cannot be deleted stays behind with no owner; the item
  // loses its copy either way. Never deleted through a link in place of
  // its sub-folder or a folder above it: what the path names is then not
  // the cache's.
  try {
    if (RKp_IsRealCacheFolder(file->GetParent(), RKp_kMachineFolderDepth + 1)) file->Delete();
  } catch (const std::exception&) {
  } catch (int) {
  }
  // Only the main thread tells the item: subclasses update user-visible
  // state from this notification.
  if (HK_IsOnMainThread()) YourDiskCacheFileWasDeleted();
}

void RK_Stuff::LetGoOfDiskCacheFile() {
  RK_ScCacheLock lock;
  if (diskCacheFile) UnlinkDiskCacheFile();
}

bool RK_Stuff::AdoptDiskCacheFile(const boost::shared_ptr<plinth::filesupport::File>& file,
                                  std::int64_t size) {
  RK_ScCacheLock lock;
  if (diskCacheFile) return false;
  boost::shared_ptr<RK_Bag> keep;
  LinkDiskCacheFile(file, size, RKp_BagUnderLock(bag, keep));
  return true;
}

void RK_Stuff::EnterFromDiskCache(const boost::shared_ptr<RK_Bag>& target,
                                  const boost::posix_time::ptime& usedAt,
                                  const boost::shared_ptr<plinth::filesupport::File>& file,
                                  std::int64_t size) {
  RK_ScCacheLock lock;
  // Linked before entering, so that the directory's supersede step knows
  // the file if an older item of the group holds it; charged once in.
  diskCacheFile = file;
  EnterGuts(target, &usedAt);
  diskCacheCharge = size;
  target->diskCacheSize += size;
}
