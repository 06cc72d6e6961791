// Looking into a disk cache folder without a host's subclasses: for the
// tools that people who run a host use when a disk cache fills a drive,
// misbehaves after an upgrade or must be cleared. These answer with the
// module's own folder layout, name reader and settings; nothing here
// changes the folder.
//
// Threads: any thread. Failures: as each function says.
#pragma once

#include <cstdint>
#include <string>

#include "plinth/files.h"
#include "plinth/guid.h"
#include "rkcache/types.h"

// The module's version ("MAJOR.MINOR.PATCH"), the one its package carries.
RK_EXPORT const char* RK_Version();

// The endings of cache files and of files still being written.
inline constexpr char16_t RK_kCacheFileExtension[] = u".vxcache";
inline constexpr char16_t RK_kTemporaryFileSuffix[] = u".tmp";

// What a cache file's name says.
struct RK_CacheFileName {
  plinth::utility::Guid guid;
  std::string matchName;     // the subclass's match name (ASCII)
  std::uint32_t appVersion;  // the application version it was written under
  RK_HeaderBytes header;     // the bytes that describe the item
};

// The machine folder the module uses below `root` for the host version
// `hostVersion` on this machine (whether it exists or not). Throws the
// host's status if the computer's name cannot be had.
RK_EXPORT plinth::filesupport::Dir RK_DiskCacheFolderFor(const plinth::filesupport::Dir& root,
                                                         const plinth::ustring& hostVersion);

// Whether the module would use `folder` (a machine folder as
// RK_DiskCacheFolderFor names it): it and every folder between it and the
// root are real folders, not links. The module never writes, lists or
// deletes through a link; a host's SetDiskCacheInfo on such a tree throws.
RK_EXPORT bool RK_IsUsableDiskCacheFolder(const plinth::filesupport::Dir& folder);

// Reads a cache file's name (its last path component, extension included)
// exactly as the module does, whatever version it names; false if it is
// not a cache file name in the one form the module writes.
RK_EXPORT bool RK_ReadCacheFileName(const plinth::ustring& name, RK_CacheFileName& out);
// The name the module gives a cache file with these parts. Throws
// std::invalid_argument for a match name a file name cannot carry.
RK_EXPORT plinth::ustring RK_CacheFileNameOf(const RK_CacheFileName& parts);

// The length every cache file on file's volume is a multiple of, as this
// process writes them (64 sectors; the sector size is settled by the
// first file a process writes or asks about).
RK_EXPORT std::uint32_t RK_CacheFileBlockBytes(const plinth::filesupport::File& file);

// Whether a live writer (of any process) holds this temporary file; one
// that nobody holds was left by a crash, and the next scan deletes it.
// Throws io_error if the file cannot be looked at.
RK_EXPORT bool RK_IsTemporaryFileHeld(const plinth::filesupport::File& file);

// The major version packed into an application version (the purge keeps
// the sibling caches of host versions with this leading number), and an
// application version that packs `major` (0 to 127) and nothing else.
RK_EXPORT int RK_MajorOfAppVersion(std::uint32_t appVersion);
RK_EXPORT std::uint32_t RK_AppVersionWithMajor(int major);

// The disk cache settings the host's preferences give, read as
// SetDiskCacheInfo reads them (with its defaults). Returns 0, or the
// status of the first read that failed (the later ones are not read).
struct RK_DiskCachePreferences {
  std::int64_t minVolumeFreeSpace = 0;  // bytes kept free on the volume
  double proclivityMultiplier = 1.0;
  double speedAverageCap = 2147483648.0;  // bytes per second
};
RK_EXPORT int RK_ReadDiskCachePreferences(RK_DiskCachePreferences& out);
