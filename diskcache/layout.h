// The disk cache folder tree (internal), shared by the settings, the scan
// and the purge:
//
//   ROOT/Orvane/Vexilla/VERSION/Disk Cache - MACHINE.noindex/XX/<cache files>
//
// ROOT is the folder the host chose; VERSION the host's internal version
// string; MACHINE the computer's name ("This Computer" when it has none)
// with the characters a file name cannot hold replaced by "-"; XX the first
// two characters of a cache file's name.
#pragma once

#include <atomic>
#include <boost/function.hpp>
#include <cstdint>

#include "plinth/files.h"
#include "rkcache/inspect.h"

// Free space kept on the disk cache's volume, bytes (a host preference).
extern std::atomic<std::int64_t> RK_G_minVolumeFreeSpace;

// The machine folder below root for `version`, created (with every level
// above it) when missing. A root that does not exist, or a tree that cannot
// be created, is reported on the main thread and throws
// RK_ModuleErrorDiskCacheFolder; a failing computer-name query throws its
// status.
plinth::filesupport::Dir RKp_BuildDiskCacheDir(const plinth::filesupport::Dir& root,
                                               const plinth::ustring& version);
// The version folder's path below root (not created).
plinth::ustring RKp_VersionFolderPath(const plinth::filesupport::Dir& root, const plinth::ustring& version);
// Reads the three disk cache preferences in their order, calling progress
// after each with what has been read and which one it was (0, 1, 2);
// returns 0 or the status of the read that failed.
int RKp_ReadDiskCachePreferences(const boost::function<void(const RK_DiskCachePreferences&, int)>& progress);
// Returns if root exists, else reports and throws (see above).
void RKp_CheckRootExists(const plinth::filesupport::Dir& root);
// "/Orvane/Vexilla", "/" + version, "Disk Cache - MACHINE.noindex".
plinth::ustring RKp_ProductSubpath();
plinth::ustring RKp_VersionSubpath(const plinth::ustring& version);
plinth::ustring RKp_MachineFolderName();
// The sub-folder `name` of parent, created if missing (reported and thrown
// as RK_ModuleErrorDiskCacheFolder when that fails, or when a link or
// anything else but a real folder stands in its place).
plinth::filesupport::Dir RKp_EnsureSubfolder(const plinth::filesupport::Dir& parent,
                                             const plinth::ustring& name);

// How many levels below the root a machine folder lies (maker, product,
// version, machine).
inline constexpr int RKp_kMachineFolderDepth = 4;
// Whether `folder`, `depth` levels below the root, and every folder between
// it and the root are real folders, not links: the cache never writes,
// lists or deletes through a link. Each level is looked at without
// following it.
bool RKp_IsRealCacheFolder(const plinth::filesupport::Dir& folder, int depth = RKp_kMachineFolderDepth);
// Makes the machine folder again where it went (a user emptied the cache
// by hand), one level at a time below the root; false unless each level is
// then a real folder. Reports nothing.
bool RKp_MakeMachineFolder(const plinth::filesupport::Dir& machine);
// Queues the first disk cache scan on the background executor, once per process.
void RKp_QueueStartupScan();
