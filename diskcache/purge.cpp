// Purging the disk caches: the bag's own, and this machine's caches of the
// sibling versions of the same major version. Other major versions and
// other machines' caches are left alone.
//
// The current cache is purged with background work drained and held off
// (RK_ScSuspendWrites, which takes the write-control lock before the cache
// lock is taken) and under the cache lock: every sub-folder goes, every item
// loses its file without being told, items that were only on disk leave the
// cache, the byte total starts again at zero, and the machine folder is
// made again, empty. Siblings belong to no bag and are simply deleted.
// Progress counts 256 units per cache. Nothing is ever followed through a
// link (a machine folder that is one goes as a link; one below a link is
// not touched), and a failure is traced, never thrown.
#include <boost/thread/lock_guard.hpp>
#include <exception>
#include <vector>

#include "diskcache/cachefile.h"
#include "diskcache/layout.h"
#include "frame/globals.h"
#include "frame/report.h"
#include "frame/trace.h"
#include "host/hk.h"
#include "plinth/config.h"
#include "plinth/text.h"
#include "rkcache/bag.h"
#include "rkcache/errors.h"
#include "rkcache/lifecycle.h"
#include "rkcache/sortdir.h"

namespace {

using plinth::ustring;
using plinth::filesupport::Dir;
using Progress = boost::function<void(int, int)>;

constexpr int kUnitsPerCache = 256;

std::string Narrow(const ustring& text) {
  return HK_UTF16ToMBString(HK_UTF16String(text.begin(), text.end()), true);
}

int LeadingNumber(const ustring& text) {
  int number = 0;
  plinth::utility::StringToNumber(number, text, plinth::utility::kNumberLeadingOnly);
  return number;
}

// Runs f; a thrown int is its code, a std::exception goes to the host's
// reporter, whose answer is the code. Other exceptions pass on.
template <class F>
int CodeOf(F&& f) {
  try {
    f();
  } catch (int code) {
    return code;
  } catch (const std::exception& e) {
    return HK_TranslateAndReportException(e);
  }
  return 0;
}

// Deletes what is left of the folder and makes it anew, empty. Either step
// may fail (a file held open, a vanished parent) without undoing the purge.
void RemakeEmpty(const Dir& folder) {
  try {
    folder.Delete();
  } catch (const std::exception&) {
  }
  try {
    folder.Create();
  } catch (const std::exception&) {
  }
}

}  // namespace

// Holds background disk work off: drains and suspends the background
// executor under the write-control lock, and marks writes suspended so that
// a write or scan that starts anyway does nothing. Does nothing at all when
// there is no executor (after RK_StopAllAsyncWork).
class RK_ScSuspendWrites {
 public:
  RK_ScSuspendWrites() : executor_(RKp_BackgroundExecutor()) {
    if (!executor_) return;
    RK_G_writeControlLock.lock();
    RK_G_writesSuspended.store(1);
    executor_->Resume();
    executor_->WaitUntilIdle();
    executor_->Suspend();
  }
  ~RK_ScSuspendWrites() {
    if (!executor_) return;
    executor_->Resume();
    RK_G_writesSuspended.store(0);
    RK_G_writeControlLock.unlock();
  }
  RK_ScSuspendWrites(const RK_ScSuspendWrites&) = delete;
  RK_ScSuspendWrites& operator=(const RK_ScSuspendWrites&) = delete;

 private:
  const boost::shared_ptr<plinth::threads::AsyncThreadedExecutor> executor_;
};

void RKp_DeleteSubfoldersWithProgress(Progress progress, const Dir& folder, int index, int count) {
  int k = 0;
  for (auto it = folder.BeginSubdirs(false), end = folder.EndSubdirs(); it != end; ++it) {
    progress(index * kUnitsPerCache + k, count * kUnitsPerCache);  // an empty callback throws
    ++k;
    try {
      it->Delete();
    } catch (const std::exception&) {
    }
  }
}

namespace {

// The first step of purging a cache, the same for the current cache and the
// siblings: a purge never acts through a link. With a link between the
// machine folder and the root nothing is touched (an unusable folder); a
// link in the machine folder's own place names nothing of the cache's, so
// nothing it names is listed, and it goes as a link when the folder is made
// anew.
void DeleteCacheSubfolders(const Progress& progress, const Dir& folder, int index, int count) {
  if (!RKp_IsRealCacheFolder(folder.GetParent(), RKp_kMachineFolderDepth - 1))
    throw static_cast<int>(RK_ModuleErrorDiskCacheFolder);
  if (folder.IsRealFolder()) RKp_DeleteSubfoldersWithProgress(progress, folder, index, count);
}

}  // namespace

void RKp_PurgeDiskCacheFiles_NoBag(Progress progress, const Dir& folder, int index, int count) {
  const ustring path = folder.FullPath();
  RK_TRACE("DiskCache", 6, "RKp_PurgeDiskCacheFiles_NoBag", "RKp_PurgeDiskCacheFiles_NoBag %s, %d-%d",
           Narrow(path).c_str(), index, count);
  if (path.empty()) return;
  const int code = CodeOf([&] {
    RKp_ScQuietErrors quiet;
    DeleteCacheSubfolders(progress, folder, index, count);
    RemakeEmpty(folder);
  });
  if (code != 0)
    RK_TRACE("DiskCache", 5, "RKp_PurgeDiskCacheFiles_NoBag", "RKp_PurgeDiskCacheFiles_NoBag THREW");
}

void RK_Bag::RKp_PurgeCurrentDiskCache_BagAware(Progress progress, const Dir& folder, int index, int count) {
  const ustring path = folder.FullPath();
  RK_TRACE("DiskCache", 6, "RKp_PurgeCurrentDiskCache_BagAware",
           "RKp_PurgeCurrentDiskCache_BagAware %s, %d-%d", Narrow(path).c_str(), index, count);
  if (path.empty()) return;
  const int code = CodeOf([&] {
    RKp_ScQuietErrors quiet;
    RK_ScSuspendWrites suspended;
    RK_ScCacheLock lock;
    DeleteCacheSubfolders(progress, folder, index, count);
    WalkOldestFirst([](RK_Stuff* stuff) {
      // The folder goes as a whole, and the total starts again at zero; the
      // item is not told.
      stuff->SetDiskCacheLink(nullptr);
      stuff->diskCacheCharge = 0;
      if (!stuff->IsInMemory()) stuff->RemoveFromBagAndSortDir();
      return true;
    });
    diskCacheSize = 0;
    RemakeEmpty(folder);
    if (RK_SortDir* dir = RK_G_locked.sortDir) dir->changeCount.fetch_add(1);
  });
  if (code != 0)
    RK_TRACE("DiskCache", 5, "RKp_PurgeCurrentDiskCache_BagAware",
             "RKp_PurgeCurrentDiskCache_BagAware THREW");
}

void RK_Bag::PurgeAllDiskCaches(Progress progress) {
  const int code = CodeOf([&] {
    const ustring version = plinth::config::GetClientInternalVersion();
    Dir current;
    ustring rootPath;
    {
      RK_ScCacheLock lock;
      current = diskCacheDir;
      rootPath = diskCacheRootPath;
    }
    const Dir expected = RKp_BuildDiskCacheDir(Dir(rootPath), version);
    if (expected != current) {
      RK_TRACE("DiskCache", 5, "PurgeAllDiskCaches", "%s",
               "PurgeAllDiskCaches: Failed:  Unexpected mismatch of calculated disk cache from root path");
      throw 1;
    }
    const int currentMajor = LeadingNumber(version);
    RK_TRACE("DiskCache", 6, "PurgeAllDiskCaches", "PurgeAllDiskCaches %s, %s, %d", Narrow(rootPath).c_str(),
             Narrow(version).c_str(), currentMajor);
    const std::uint32_t v = appVersion.load();
    const int appMajor = static_cast<int>(((v >> 23) & 0x78) + ((v >> 19) & 7));
    if (currentMajor != appMajor) {
      RK_TRACE("DiskCache", 5, "PurgeAllDiskCaches", "%s",
               "PurgeAllDiskCaches: Failed:  Expecting GetClientInternalVersion and app version to match");
      throw 1;
    }

    const Dir product(rootPath + RKp_ProductSubpath());
    std::vector<ustring> keepList;
    for (auto it = product.BeginSubdirs(false), end = product.EndSubdirs(); it != end; ++it) {
      const ustring name = it->GetName();
      if (name == version) {
        RK_TRACE("DiskCache", 6, "PurgeAllDiskCaches", "%s", "PurgeAllDiskCaches: found match curr ");
      } else if (LeadingNumber(name) == currentMajor) {
        RK_TRACE("DiskCache", 6, "PurgeAllDiskCaches", "PurgeAllDiskCaches: found major keep: %s",
                 Narrow(name).c_str());
        keepList.push_back(name);
      } else {
        RK_TRACE("DiskCache", 6, "PurgeAllDiskCaches", "PurgeAllDiskCaches: ignore major: %s",
                 Narrow(name).c_str());
      }
    }
    const int count = static_cast<int>(keepList.size()) + 1;
    RKp_PurgeCurrentDiskCache_BagAware(progress, current, 0, count);
    const ustring machine = RKp_MachineFolderName();
    for (std::size_t i = 0; i < keepList.size(); ++i) {
      const Dir sibling(Dir(rootPath + RKp_ProductSubpath() + RKp_VersionSubpath(keepList[i])), machine,
                        true);
      RKp_PurgeDiskCacheFiles_NoBag(progress, sibling, static_cast<int>(i) + 1, count);
    }
    RK_TRACE("DiskCache", 6, "PurgeAllDiskCaches", "%s", "PurgeAllDiskCaches: Finished\n");
  });
  if (code != 0) RK_TRACE("DiskCache", 5, "PurgeAllDiskCaches", "%s", "PurgeAllDiskCaches THREW");
}
