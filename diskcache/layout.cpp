// Where the disk cache lives, how large it may grow, and the free-space
// policy every write goes through.
//
// The folder, root path and size limit are written under the cache lock,
// because background writes and scans read them while a host may be
// switching folders; the three tuning values are process-wide atomics.
#include "diskcache/layout.h"

#include <algorithm>
#include <boost/bind/bind.hpp>
#include <boost/function.hpp>
#include <exception>
#include <iterator>

#include "diskcache/pacing.h"
#include "frame/globals.h"
#include "frame/report.h"
#include "host/hk.h"
#include "plinth/config.h"
#include "plinth/text.h"
#include "rkcache/bag.h"
#include "rkcache/errors.h"
#include "rkcache/lifecycle.h"
#include "rkcache/sortdir.h"

std::atomic<std::int64_t> RK_G_minVolumeFreeSpace{0};

namespace {

using plinth::ustring;
using plinth::filesupport::Dir;

// The number that goes with the folder reports; it is also the index of
// "cannot resize or move disk cache" in the message table.
constexpr int kFolderReportNumber = 8;
constexpr int kMsgThisComputer = 23;
constexpr int kComputerNameBytes = 64;

constexpr char kNonexistentText[] =
    "$$$/VX/RK/DiskCacheFolderNonexistent=Disk Cache folder doesn't exist (or isn't a directory), so it will "
    "be "
    "reset to the system temporary directory. Please check your settings in Media and Disk Cache "
    "Preferences.";
constexpr char kCantWriteText[] =
    "$$$/VX/RK/DiskCacheFolderCantWrite=Unable to write to Disk Cache folder, so disk caching will be "
    "disabled. "
    "Please check your settings in Media and Disk Cache Preferences.";

constexpr char kMakerFolder[] = "Orvane";
constexpr char kProductFolder[] = "Vexilla";

constexpr char kPrefSection[] = "Additional Disk Cache Controls";
constexpr char kPrefMinFreeSpace[] = "Minimum Volume Free Space (Gigabytes)";
constexpr char kPrefProclivity[] = "Proclivity Multiplier 2";
constexpr char kPrefSpeedCap[] = "Dont Include Speeds Above This In Average (bytes/sec) 2";

std::atomic<bool> RK_G_startupScanQueued{false};

// Reports on the main thread only; every thread then throws.
[[noreturn]] void FailFolder(const char* keyAndText) {
  if (HK_IsOnMainThread()) {
    const std::string detail = HK_ZStringToMBString(keyAndText);
    HKp_ReportErrString(RK_ErrorGroup, kFolderReportNumber, detail.c_str());
  }
  throw static_cast<int>(RK_ModuleErrorDiskCacheFolder);
}

// The version string becomes a folder name as it stands; one that would
// name another folder (or none) cannot be used.
bool IsUsableFolderName(const ustring& name) {
  return !name.empty() && name != u"." && name != u".." &&
         name.find(plinth::kPathSeparator) == ustring::npos && name.find(u'\0') == ustring::npos;
}

// Makes `folder` if nothing is there (its parent is a real folder already,
// so nothing is made through a link) and answers whether it is then a real
// folder, not a link to one.
bool MakeRealFolder(const Dir& folder) {
  if (folder.IsRealFolder()) return true;
  try {
    folder.Create();
  } catch (const std::exception&) {
  }
  return folder.IsRealFolder();
}

ustring Widen(const char* ascii) {
  return plinth::utility::AsciiToUTF16(ascii);
}

}  // namespace

// ---------------------------------------------------------------------------
// The folder tree

void RKp_CheckRootExists(const Dir& root) {
  if (root.IsEmpty() || !root.Exists()) FailFolder(kNonexistentText);
}

ustring RKp_ProductSubpath() {
  return plinth::kPathSeparator + Widen(kMakerFolder) + plinth::kPathSeparator + Widen(kProductFolder);
}

ustring RKp_VersionSubpath(const ustring& version) {
  return plinth::kPathSeparator + version;
}

ustring RKp_MachineFolderName() {
  char buffer[kComputerNameBytes] = {};
  if (const int status = HK_GetComputerName(kComputerNameBytes, buffer)) throw status;
  if (buffer[0] == '\0') {
    const std::string fallback = HK_ZLookupLStrCache(RK_G_zref, kMsgThisComputer, 0, 0);
    if (const int status = HK_CopyString(fallback.c_str(), kComputerNameBytes, buffer)) throw status;
  }
  const HK_UTF16String wide = HK_MBToUTF16String(buffer);
  const ustring machine =
      plinth::utility::FileUtils::ReplaceIllegalFileNameCharacters(ustring(wide.begin(), wide.end()), u'-');
  return Widen("Disk Cache - ") + machine + Widen(".noindex");
}

Dir RKp_EnsureSubfolder(const Dir& parent, const ustring& name) {
  const Dir folder(parent, name, true);
  if (folder.IsRealFolder()) return folder;
  int code = 0;
  try {
    folder.Create();
  } catch (int thrown) {
    code = thrown;
  } catch (const std::exception& e) {
    code = HK_TranslateAndReportException(e);
  }
  // A link to a folder satisfies Create, but would lead the cache's writes,
  // walks and purges out of the root.
  if (code != 0 || (folder.Exists() && !folder.IsRealFolder())) FailFolder(kCantWriteText);
  return folder;
}

bool RKp_IsRealCacheFolder(const Dir& folder, int depth) {
  Dir level = folder;
  for (int i = 0; i < depth; ++i, level = level.GetParent())
    if (!level.IsRealFolder()) return false;
  return true;
}

bool RKp_MakeMachineFolder(const Dir& machine) {
  Dir levels[RKp_kMachineFolderDepth];
  Dir level = machine;
  for (int i = RKp_kMachineFolderDepth - 1; i >= 0; --i, level = level.GetParent()) levels[i] = level;
  return std::all_of(std::begin(levels), std::end(levels), MakeRealFolder);
}

ustring RKp_VersionFolderPath(const Dir& root, const ustring& version) {
  return root.FullPath() + RKp_ProductSubpath() + RKp_VersionSubpath(version);
}

Dir RKp_BuildDiskCacheDir(const Dir& root, const ustring& version) {
  RKp_CheckRootExists(root);
  if (!IsUsableFolderName(version)) FailFolder(kCantWriteText);
  // One level at a time, never through a link: each folder below the root
  // must be a real one.
  Dir folder = root;
  for (const ustring& name : {Widen(kMakerFolder), Widen(kProductFolder), version}) {
    folder = Dir(folder, name, true);
    if (!MakeRealFolder(folder)) FailFolder(kCantWriteText);
  }
  return RKp_EnsureSubfolder(folder, RKp_MachineFolderName());
}

int RKp_ReadDiskCachePreferences(const boost::function<void(const RK_DiskCachePreferences&, int)>& progress) {
  const ST_PrefHandle prefs = ST_GetPrefHandle(0);
  RK_DiskCachePreferences read;
  std::int32_t gigabytes = 0;
  if (const int status = ST_GetTextPrefLong(prefs, kPrefSection, kPrefMinFreeSpace, 10, &gigabytes))
    return status;
  // A negative floor would, compared as an unsigned size, leave no room at
  // all: it means no floor.
  read.minVolumeFreeSpace = gigabytes > 0 ? static_cast<std::int64_t>(gigabytes) << 30 : 0;
  progress(read, 0);
  if (const int status =
          ST_GetTextPrefFpLong(prefs, kPrefSection, kPrefProclivity, 1.0, &read.proclivityMultiplier))
    return status;
  progress(read, 1);
  if (const int status =
          ST_GetTextPrefFpLong(prefs, kPrefSection, kPrefSpeedCap, 2147483648.0, &read.speedAverageCap))
    return status;
  progress(read, 2);
  return 0;
}

void RKp_QueueStartupScan() {
  if (RK_G_startupScanQueued.load()) return;
  const boost::shared_ptr<RK_SortDir> dir = RK_GlobalSortDir();
  const auto executor = RKp_BackgroundExecutor();
  if (!dir || !executor) return;
  // Marked only once it is really queued, so that a later call can still
  // queue it; the exchange keeps two callers from both queueing it.
  if (RK_G_startupScanQueued.exchange(true)) return;
  executor->Submit(boost::bind(&RK_SortDir::ScanDiskCacheDir, dir), 0);
}

// ---------------------------------------------------------------------------
// RK_Bag: settings

void RK_Bag::SetDiskCacheInfo(const Dir& root, std::uint32_t sizeLimitMB, std::uint32_t version) {
  appVersion.store(version & 0x7FFFFFFFu);

  const Dir dir = RKp_BuildDiskCacheDir(root, plinth::config::GetClientInternalVersion());
  const std::int64_t newLimit = static_cast<std::int64_t>(static_cast<std::uint64_t>(sizeLimitMB) << 20);
  {
    RK_ScCacheLock lock;
    if (dir != diskCacheDir) {
      diskCacheDir = dir;
      diskCacheRootPath = root.FullPath();
    }
    if (newLimit != diskCacheSizeLimit) {
      // Applied while the old limit still stands: room is made for the
      // difference, which (unless the volume is what bounds the cache)
      // brings the cache within the new limit. No item is spared: every
      // unchecked-out file may go.
      if (newLimit < diskCacheSizeLimit) {
        try {
          EnsureDiskSpace(diskCacheSizeLimit - newLimit, nullptr);
        } catch (const std::exception&) {
          // The volume could not be asked; the limit still applies to later writes.
        }
      }
      diskCacheSizeLimit = newLimit;
    }
  }

  // Each setting is stored as soon as it is read: a failing read leaves
  // the ones before it applied.
  if (const int status = RKp_ReadDiskCachePreferences([](const RK_DiskCachePreferences& read, int which) {
        if (which == 0) RK_G_minVolumeFreeSpace.store(read.minVolumeFreeSpace);
        if (which == 1) RK_G_proclivityMultiplier.store(read.proclivityMultiplier);
        if (which == 2) RK_G_speedAverageCap.store(read.speedAverageCap);
      }))
    throw status;

  RKp_QueueStartupScan();
}

Dir RK_Bag::GetDiskCacheDirSpec() const {
  RK_ScCacheLock lock;
  return diskCacheDir;
}

// ---------------------------------------------------------------------------
// RK_Bag: free space

std::int64_t RK_Bag::GetCurFreeSpace() const {
  const std::int64_t room = diskCacheSizeLimit - diskCacheSize;
  const std::uint64_t volumeFree = plinth::utility::FileUtils::GetVolumeFreeSpace(diskCacheDir.FullPath());
  const std::uint64_t floor = static_cast<std::uint64_t>(RK_G_minVolumeFreeSpace.load());
  const std::int64_t aboveFloor = volumeFree > floor ? static_cast<std::int64_t>(volumeFree - floor) : 0;
  return room > 0 && aboveFloor < room ? aboveFloor : room;
}

bool RK_Bag::IsDiskCacheLimitedDueToDriveSpace() const {
  RK_ScCacheLock lock;
  const std::int64_t need = diskCacheSizeLimit - diskCacheSize + RK_G_minVolumeFreeSpace.load();
  if (need < 0) return false;
  return plinth::utility::FileUtils::GetVolumeFreeSpace(diskCacheDir.FullPath()) <
         static_cast<std::uint64_t>(need);
}

bool RK_Bag::EnsureDiskSpace(std::int64_t bytesNeeded, const RK_Stuff* spared) {
  RK_ScCacheLock lock;
  std::int64_t free = GetCurFreeSpace();
  if (free >= bytesNeeded) return true;
  // An item of another bag would never be met, and everything would go.
  if (spared && !Holds(*spared, weak_from_this())) return false;
  // By the order of uses, not by the stamps: a wall clock set back stamps
  // later uses earlier than older ones.
  WalkOldestFirst([&](RK_Stuff* stuff) {
    if (stuff == spared) return false;
    if (stuff->GetCheckoutCount() != 0 || !stuff->IsOnDisk()) return true;
    stuff->DeleteDiskCacheFile();
    free = GetCurFreeSpace();
    return free < bytesNeeded;
  });
  return free >= bytesNeeded;
}

std::vector<std::pair<plinth::filesupport::File, boost::posix_time::ptime>> RK_Bag::GetDeletableCacheFiles()
    const {
  RK_ScCacheLock lock;
  std::vector<std::pair<plinth::filesupport::File, boost::posix_time::ptime>> files;
  // The walk EnsureDiskSpace makes, without deleting.
  for (const RK_Stuff& stuff : stuffByLastUse) {
    if (stuff.GetCheckoutCount() == 0 && stuff.IsOnDisk() && stuff.diskCacheFile)
      files.emplace_back(*stuff.diskCacheFile, stuff.lastUseTime);
  }
  return files;
}
