// Cache file identity: linking a file to its item, and letting it go.
//
// An item has a cache file exactly while its `diskCacheFile` is set. The
// file's padded length is charged to the item's bag (`diskCacheSize`) when
// the file is linked, and the item remembers the charge (`diskCacheCharge`):
// letting the file go takes exactly that off again, even when the file has
// meanwhile vanished or changed behind the module's back, so the bag's
// total never drifts from the files its items hold. Whoever links a file
// does so under the cache lock, and only to an item that has none.
//
// One file, one item: the module keeps a record of every linked file by
// path (and of the item that holds it), so the scan never enters a file an
// item holds as a second item, whatever that item's check-out state (a
// writeable check-out takes its item out of the directory, not its file).
//
// `onDisk` mirrors the link for IsOnDisk, which hosts call from any thread
// without the lock: a plain load, where the link itself is a shared
// pointer that other threads write under the lock.
#include <exception>
#include <string>
#include <unordered_map>
#include <vector>

#include "diskcache/layout.h"
#include "diskcache/scan.h"
#include "frame/globals.h"
#include "rkcache/bag.h"
#include "rkcache/lifecycle.h"
#include "rkcache/sortdir.h"
#include "rkcache/stuff.h"

namespace {

// Cache lock. Path of each linked file -> the item that holds it.
std::unordered_map<plinth::ustring, const RK_Stuff*>& LinkedFiles() {
  static std::unordered_map<plinth::ustring, const RK_Stuff*> linked;
  return linked;
}

}  // namespace

plinth::filesupport::File RK_Stuff::GetDiskCacheFile() const {
  RK_ScCacheLock lock;
  // A subclass may answer IsOnDisk() from state of its own; only a file the
  // item actually holds can be handed out.
  if (IsOnDisk() && diskCacheFile) return *diskCacheFile;
  return plinth::filesupport::File();
}

bool RK_Stuff::IsFileLinked(const plinth::ustring& path) {
  return LinkedFiles().count(path) != 0;
}

void RK_Stuff::SetDiskCacheLink(const boost::shared_ptr<plinth::filesupport::File>& file) {
  if (diskCacheFile) {
    const auto at = LinkedFiles().find(diskCacheFile->FullPath());
    if (at != LinkedFiles().end() && at->second == this) LinkedFiles().erase(at);
  }
  if (file) LinkedFiles()[file->FullPath()] = this;
  diskCacheFile = file;
  onDisk.store(static_cast<bool>(file), std::memory_order_release);
}

void RK_Stuff::LinkDiskCacheFile(const boost::shared_ptr<plinth::filesupport::File>& file, std::int64_t size,
                                 RK_Bag* chargeTo) {
  SetDiskCacheLink(file);
  diskCacheCharge = chargeTo ? size : 0;
  if (chargeTo) chargeTo->diskCacheSize += size;
  if (RK_SortDir* dir = RK_G_locked.sortDir) dir->changeCount.fetch_add(1);
}

boost::shared_ptr<plinth::filesupport::File> RK_Stuff::UnlinkDiskCacheFile() {
  boost::shared_ptr<RK_Bag> keep;
  if (RK_Bag* owner = RKp_BagUnderLock(bag, keep)) owner->diskCacheSize -= diskCacheCharge;
  diskCacheCharge = 0;
  boost::shared_ptr<plinth::filesupport::File> file = diskCacheFile;
  SetDiskCacheLink(nullptr);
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
  if (!diskCacheFile) return;
  UnlinkDiskCacheFile();
  RK_G_rescanAll.store(true);
}

void RK_Stuff::EnterScannedFile(const boost::shared_ptr<RK_Bag>& target,
                                const boost::shared_ptr<plinth::filesupport::File>& file) {
  // Decided and linked under one hold of the lock: everything in this
  // module that deletes cache files holds it too, so the file that is found
  // here is the file that gets linked.
  RK_ScCacheLock lock;
  if (IsFileLinked(file->FullPath())) return;
  plinth::filesupport::FileFacts facts;
  try {
    facts = file->Facts();
  } catch (const plinth::filesupport::io_error&) {
    return;  // gone since it was listed: nothing to enter
  }
  const std::int64_t size = static_cast<std::int64_t>(facts.size);
  RK_SortDir* const dir = RK_G_locked.sortDir;
  if (!dir) return;

  // Only an item identical to the file's may take it: one that can merely
  // stand in for it (another quality, another version of the data) would
  // read the file back as its own data.
  boost::container::small_vector<RK_Stuff*, 4> group;
  dir->CollectGroup(*this, group);
  const std::vector<boost::intrusive_ptr<RK_Stuff>> held(group.begin(), group.end());
  for (const boost::intrusive_ptr<RK_Stuff>& candidate : held) {
    // A callback of an earlier candidate may have taken it out.
    if (!candidate->dirHook.is_linked() || !candidate->IdenticalRequest(this)) continue;
    // It keeps a file of its own; this one stays in the folder, owned by nobody.
    if (candidate->diskCacheFile) return;
    boost::shared_ptr<RK_Bag> keep;
    candidate->LinkDiskCacheFile(file, size, RKp_BagUnderLock(candidate->bag, keep));
    return;
  }

  // Linked before entering, so that the directory's supersede step knows
  // the file if an older item of the group holds it; charged once in.
  SetDiskCacheLink(file);
  try {
    EnterGuts(target, &facts.modified);
  } catch (...) {
    SetDiskCacheLink(nullptr);
    throw;
  }
  diskCacheCharge = size;
  target->diskCacheSize += size;
}
