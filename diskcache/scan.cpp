// The disk cache scan: cache files written earlier (by an earlier run, or
// by another process sharing the folder) become on-disk items.
//
// One scan runs at a time (a second caller waits for it), and a directory
// has at most one chain of rescheduled scans, every 60 seconds while the
// application is frontmost. The chain holds only a weak link to its
// directory: a directory destroyed meanwhile gets no scan.
//
// A scan walks the machine folder without following links, deletes the
// temporary files no writer holds (a crashed writer's leftovers: a cache
// file's name plus ".tmp"; other files are not ours), and enters the cache
// files created since the previous scan began (every file, after an item
// let go of its file without deleting it), newest first. Each enters with its file's modification time (which every
// read-back refreshes) as its last use, so that after a restart the order
// of use is the files' order of use, and the newest files are the last the
// size limit deletes.
#include "diskcache/scan.h"

#include <algorithm>
#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "diskcache/cachefile.h"
#include "diskcache/layout.h"
#include "frame/globals.h"
#include "frame/report.h"
#include "host/hk.h"
#include "plinth/native.h"
#include "plinthview/ui.h"
#include "rkcache/bag.h"
#include "rkcache/errors.h"
#include "rkcache/lifecycle.h"
#include "rkcache/sortdir.h"
#include "rkcache/stuff.h"

std::atomic<std::int64_t> RK_G_fileTimeSlackMs{2000};
std::atomic<bool> RK_G_rescanAll{false};

namespace {

using plinth::filesupport::File;

constexpr std::uint32_t kRescanMs = 60000;

std::atomic<bool> RK_G_firstScanPending{true};
// One scan at a time; guards RK_G_lastScanStart.
std::mutex RK_G_scanMutex;
boost::posix_time::ptime RK_G_lastScanStart{boost::gregorian::date(1400, 1, 1)};

using plinth::ustring;

struct Candidate {
  File file;
  plinth::filesupport::FileFacts facts;
};

// `name` less `suffix` is a cache file's name (of any version).
bool IsCacheFileName(const ustring& name, std::u16string_view suffix) {
  try {
    RKp_ParseDiskCacheFileNameText(name.substr(0, name.size() - suffix.size()));
    return true;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

bool ExecutorRunning(const boost::shared_ptr<plinth::threads::AsyncThreadedExecutor>& executor) {
  return executor && !executor->IsCancelled();
}

bool ShouldScan() {
  if (RK_G_writesSuspended.load() != 0) return false;  // a purge is running
  if (!ExecutorRunning(RKp_BackgroundExecutor())) return false;
  const boost::shared_ptr<RK_Bag> bag = RK_GlobalBag();
  if (!RK_G_firstScanPending.load() && !(bag && bag->IsDiskCacheEnabled())) return false;
  if (RK_G_birthFlag.load()) return true;
  return plinthview::ui::UI_NodeManager::Get(true) != nullptr &&
         plinthview::ui::UI_NodeManager::Get(false)->IsApplicationFrontmost();
}

void ScanFolder() {
  std::lock_guard<std::mutex> one(RK_G_scanMutex);
  if (!ShouldScan()) return;
  RK_G_firstScanPending.store(false);
  const boost::shared_ptr<RK_Bag> bag = RK_GlobalBag();
  if (!bag) return;
  const plinth::filesupport::Dir folder = bag->GetDiskCacheDirSpec();
  // Below a link nothing is the cache's: not listed, nothing deleted.
  if (folder.IsEmpty() || !RKp_IsRealCacheFolder(folder)) return;
  const boost::posix_time::ptime start = RK_Now();
  const auto executor = RKp_BackgroundExecutor();
  const auto cancelled = [&] { return !ExecutorRunning(executor); };

  // Only files created since the previous scan began (less the slack for
  // coarse file times) are candidates.
  const boost::posix_time::ptime since =
      RK_G_rescanAll.exchange(false)
          ? boost::posix_time::ptime(boost::posix_time::min_date_time)
          : RK_G_lastScanStart - boost::posix_time::milliseconds(RK_G_fileTimeSlackMs.load());
  std::vector<Candidate> candidates;
  for (plinth::filesupport::RecursiveFileIterator it(folder, false, {}, {}, nullptr, false), end; it != end;
       ++it) {
    if (cancelled()) break;
    const ustring& path = it->FullPath();
    const auto endsWith = [&](std::u16string_view suffix) {
      return path.size() >= suffix.size() &&
             path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    try {
      if (endsWith(RKp_kCacheFileExtension)) {
        const plinth::filesupport::FileFacts facts = it.Facts();
        if (!(facts.created < since)) candidates.push_back({*it, facts});
      } else if (endsWith(RKp_kTemporarySuffix) && IsCacheFileName(it->GetName(), RKp_kTemporarySuffix)) {
        // A live writer holds a lock on its temporary file; one that nobody
        // holds was left by a crash and would block that item's writes.
        plinth::native::DeleteIfUnlocked(it->FullPath());
      }
    } catch (const plinth::filesupport::io_error&) {
      // Gone or changed since it was listed: nothing to enter.
    }
  }
  // The most recently used first: an interrupted scan has entered those,
  // and each item, older than all entered before it, takes its place at
  // the old end of the order at once.
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.facts.modified > b.facts.modified; });
  for (Candidate& candidate : candidates) {
    if (cancelled()) break;
    RKp_ScanOneDiskCacheFile(candidate.file);
  }
  RK_G_lastScanStart = start;
}

}  // namespace

void RK_SortDir::ScanOnce() {
  RKp_ScQuietErrors quiet;
  RKp_Swallow(ScanFolder);
}

void RK_SortDir::ScanDiskCacheDir() {
  ScanOnce();
  KeepRescanning(false);
}

void RK_SortDir::RescanJob(const boost::weak_ptr<RK_SortDir>& link) {
  const boost::shared_ptr<RK_SortDir> dir = link.lock();
  if (!dir) return;  // destroyed meanwhile: the chain ends
  try {
    ScanOnce();
  } catch (int) {
    // Quiet errors could not begin: no scan this time, the chain goes on.
  }
  dir->KeepRescanning(true);
}

void RK_SortDir::KeepRescanning(bool fromChain) {
  if (!fromChain && rescanScheduled.exchange(true)) return;  // a chain exists
  const auto executor = RKp_BackgroundExecutor();
  if (!ExecutorRunning(executor) || RK_G_birthFlag.load()) {
    rescanScheduled.store(false);
    return;
  }
  executor->Submit(boost::bind(&RK_SortDir::RescanJob, weak_from_this()), kRescanMs);
}

void RK_ScanOneDiskCacheFile(File& file) {
  // Writers ask about the name they are about to write, usually in vain.
  if (file.Exists()) RKp_ScanOneDiskCacheFile(file);
}

void RKp_ScanOneDiskCacheFile(const File& file) {
  RKp_ScQuietErrors quiet;
  int code = 0;
  try {
    // Outside RK_Birth..RK_Death there is nothing to enter a file into, and
    // no reason to judge it.
    const boost::shared_ptr<RK_Bag> bag = RK_GlobalBag();
    if (!bag || !RK_GlobalSortDir()) return;
    {
      // A file an item holds needs no item built (a scan after an item let
      // go of its file looks at all of them); decided again when linking.
      RK_ScCacheLock lock;
      if (RK_Stuff::IsFileLinked(file.FullPath())) return;
    }
    ustring matchName;
    plinth::utility::Guid guid;
    RK_HeaderBytes header;
    RKp_ParseDiskCacheFileName(file, matchName, guid, header);
    const std::string narrow = HK_UTF16ToMBString(HK_UTF16String(matchName.begin(), matchName.end()), true);
    const boost::intrusive_ptr<RK_Stuff> item = RK_Stuff::CreateSubclass(narrow.c_str(), header);
    // No factory knows the name (yet): a plug-in may register it later, and
    // a tool without the host's subclasses must never destroy such a file.
    if (!item) return;
    item->SetGuid(guid);
    item->EnterScannedFile(bag, boost::make_shared<File>(file));
  } catch (int thrown) {
    code = thrown;
  } catch (const std::exception& e) {
    code = HK_TranslateAndReportException(e);
  }
  // A name that cannot be read, another version's file, a header its
  // subclass rejects: the file can never be used.
  if (code != 0) {
    try {
      file.Delete();
    } catch (const std::exception&) {
    }
  }
}
