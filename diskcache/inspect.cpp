// The inspection interface (include/rkcache/inspect.h): the module's own
// folder layout, name reader and settings, for tools.
#include "rkcache/inspect.h"

#include <algorithm>
#include <stdexcept>

#include "diskcache/cachefile.h"
#include "diskcache/layout.h"
#include "plinth/native.h"

const char* RK_Version() {
  return RK_MODULE_VERSION;
}

// Builds the same path that RKp_BuildDiskCacheDir walks: the root's path, then the maker, product
// and version folders, then this machine's folder name.
plinth::filesupport::Dir RK_DiskCacheFolderFor(const plinth::filesupport::Dir& root,
                                               const plinth::ustring& hostVersion) {
  return plinth::filesupport::Dir(plinth::filesupport::Dir(RKp_VersionFolderPath(root, hostVersion)),
                                  RKp_MachineFolderName(), true);
}

bool RK_IsUsableDiskCacheFolder(const plinth::filesupport::Dir& folder) {
  return RKp_IsRealCacheFolder(folder);
}

// A malformed name gives false instead of throwing. The version is handed back as read and is not
// compared with the running application's.
bool RK_ReadCacheFileName(const plinth::ustring& name, RK_CacheFileName& out) {
  try {
    const RKp_CacheFileName parts = RKp_ParseDiskCacheFileNameText(name);
    out.guid = parts.guid;
    out.matchName.assign(parts.matchName.begin(), parts.matchName.end());  // ASCII: the reader checked
    out.appVersion = parts.version;
    out.header = parts.header;
    return true;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

// The reverse of RK_ReadCacheFileName; a non-ASCII match name, or one holding ".", throws
// std::invalid_argument.
plinth::ustring RK_CacheFileNameOf(const RK_CacheFileName& parts) {
  return RKp_DiskCacheFileName(
      RKp_CacheFileName{parts.guid, plinth::ustring(parts.matchName.begin(), parts.matchName.end()),
                        parts.appVersion, parts.header});
}

// The writer's buffer is 64 sectors, so every finished file's length is a multiple of this; for
// example, 4096-byte sectors give 262144.
std::uint32_t RK_CacheFileBlockBytes(const plinth::filesupport::File& file) {
  return 64 * RKp_GetSectorSize(file);
}

bool RK_IsTemporaryFileHeld(const plinth::filesupport::File& file) {
  return plinth::native::IsHeldByWriter(file.FullPath());
}

// Bits 26–29 hold the major's upper four bits and bits 19–21 its lower three. For example, major
// 10 is encoded as 0x04100000, which decodes back to 8 + 2.
int RK_MajorOfAppVersion(std::uint32_t v) {
  return static_cast<int>(((v >> 23) & 0x78) + ((v >> 19) & 7));
}

std::uint32_t RK_AppVersionWithMajor(int major) {
  const auto m = static_cast<std::uint32_t>(major) & 0x7F;
  return ((m >> 3) << 26) | ((m & 7) << 19);
}

// `out` is overwritten after each setting is read, so a failing read returns its status with the
// earlier settings already in `out`.
int RK_ReadDiskCachePreferences(RK_DiskCachePreferences& out) {
  return RKp_ReadDiskCachePreferences([&](const RK_DiskCachePreferences& read, int) { out = read; });
}
