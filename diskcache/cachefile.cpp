// Cache files: names, the unbuffered writer and PrepAndWrite.
//
// A cache file's states: absent -> temporary (name + ".tmp", created
// exclusively, being written under an exclusive lock) -> complete (renamed
// to its name once every buffer is written and synced, then linked to its
// item and charged to the bag) -> deleted (identity.cpp). A write that fails
// anywhere before the link deletes what it created; nothing is charged
// that is not complete on disk.
//
// Durability: the writer syncs the data once, after the last buffer and
// before the rename (one fdatasync), rather than opening the file for
// synchronous writes (O_DSYNC, a device flush per buffer): measured on the
// build machine's disk (bench/cachefile_bench), one sync at the end writes
// at the speed of `dd oflag=direct conv=fdatasync`, while a sync per buffer
// is several times slower, and either way no final name ever names
// incomplete content.
//
// Checksum: each buffer is hashed (XXH3, one streaming state) just before
// it goes to the system, while it is still in the processor's cache; the
// last one, padding and all, too. The digest is set as the file's
// attribute before the data sync, so the sync covers it where the file
// system orders attribute changes with the data (and where it does not, a
// crash can only leave the file without one, which is read unchecked).
#include "diskcache/cachefile.h"

#include <xxhash.h>
// Run-time dispatch lives in the xxHash library; a header-only build
// (XXH_INLINE_ALL, the Windows one) has the portable entry points only.
#if (defined(__x86_64__) || defined(__i386__)) && !defined(XXH_INLINE_ALL)
#define RK_XXH_DISPATCH 1
#include <xxh_x86dispatch.h>
#else
#define RK_XXH_DISPATCH 0
#endif

#include <algorithm>
#include <atomic>
#include <boost/make_shared.hpp>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>

#include "diskcache/layout.h"
#include "diskcache/pacing.h"
#include "frame/globals.h"
#include "frame/profile.h"
#include "frame/report.h"
#include "host/hk.h"
#include "plinth/text.h"
#include "rkcache/bag.h"
#include "rkcache/errors.h"
#include "rkcache/lifecycle.h"
#include "rkcache/sortdir.h"
#include "rkcache/stuff.h"

namespace {

using plinth::ustring;
using plinth::filesupport::Dir;
using plinth::filesupport::File;

constexpr std::uint32_t kSectorsPerBuffer = 64;
constexpr std::uint32_t kDefaultSectorSize = 4096;
constexpr char16_t kExtensionField[] = u"vxcache";

std::atomic<std::uint32_t> RK_G_sectorSize{0};

ustring VersionText(std::uint32_t version) {
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  ustring text;
  do {
    text.insert(text.begin(), kDigits[version & 0xF]);
    version >>= 4;
  } while (version != 0);
  return text;
}

ustring HeaderText(const RK_HeaderBytes& header) {
  ustring text = plinth::utility::UTF8to16(plinth::utility::EncodeBinaryDataToUTF8String(header));
  std::replace(text.begin(), text.end(), u'/', u'-');
  return text;
}

// A match name travels into a file name: printable ASCII only, and nothing
// that separates fields or folders.
bool IsUsableMatchName(const ustring& name) {
  return std::all_of(name.begin(), name.end(), [](char16_t c) {
    return c >= 0x20 && c < 0x7F && c != u'.' && c != u'/' && c != u'\\';
  });
}

}  // namespace

ustring RKp_DiskCacheFileName(const RKp_CacheFileName& parts) {
  if (!IsUsableMatchName(parts.matchName))
    throw std::invalid_argument(
        "cache file name: the match name must be printable ASCII without '.', '/', '\\'");
  ustring name = parts.guid.AsString();
  name += u'.';
  name += parts.matchName;
  name += u'.';
  name += VersionText(parts.version);
  name += u'.';
  name += HeaderText(parts.header);
  name += RKp_kCacheFileExtension;
  return name;
}

RKp_CacheFileName RKp_ParseDiskCacheFileNameText(const ustring& name) {
  // Four fields, each up to the next "."; then exactly the extension.
  std::size_t start = 0;
  ustring fields[4];
  for (ustring& field : fields) {
    const std::size_t dot = name.find(u'.', start);
    if (dot == ustring::npos) throw std::invalid_argument("cache file name: fewer than four '.'");
    field = name.substr(start, dot - start);
    start = dot + 1;
  }
  if (name.compare(start, ustring::npos, kExtensionField) != 0)
    throw std::invalid_argument("cache file name: not ending in \".vxcache\" after its four fields");

  // One item has one name: each field must be in the one form the writer
  // gives it (the GUID reader and the Base64 decoder accept only that
  // form already), so that a name read back is the name written.
  const ustring& version = fields[2];
  const bool canonicalVersion =
      !version.empty() && version.size() <= 8 && (version == u"0" || version[0] != u'0') &&
      std::all_of(version.begin(), version.end(),
                  [](char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'); });
  if (!canonicalVersion)
    throw std::invalid_argument("cache file name: the version is not upper-case hexadecimal");
  if (!IsUsableMatchName(fields[1])) throw std::invalid_argument("cache file name: not a match name");
  std::string header;
  header.reserve(fields[3].size());
  for (const char16_t c : fields[3]) {
    // Base64's alphabet with "-" for "/" (a "/" cannot be in a name).
    const bool alphabet = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
                          c == u'+' || c == u'=';
    if (!alphabet && c != u'-') throw std::invalid_argument("cache file name: the header is not Base64");
    header.push_back(c == u'-' ? '/' : static_cast<char>(c));
  }

  RKp_CacheFileName parts;
  parts.guid = plinth::utility::Guid::StringToGUID(fields[0]);
  parts.matchName = std::move(fields[1]);
  parts.version = plinth::utility::HexStringToNumber(version);
  parts.header = plinth::utility::DecodeBinaryDataFromUTF8String(header);
  return parts;
}

void RKp_ParseDiskCacheFileName(const File& file, ustring& matchName, plinth::utility::Guid& guid,
                                RK_HeaderBytes& header) {
  RKp_CacheFileName parts = RKp_ParseDiskCacheFileNameText(file.GetName());
  const boost::shared_ptr<RK_Bag> global = RK_GlobalBag();
  if (!global || parts.version != global->GetAppVersion()) throw static_cast<int>(RK_ErrorWrongAppVersion);
  matchName = std::move(parts.matchName);
  guid = parts.guid;
  header = std::move(parts.header);
}

Dir RKp_GetDiskCacheSubDir(const Dir& folder, const ustring& name) {
  if (!RKp_MakeMachineFolder(folder)) throw static_cast<int>(RK_ModuleErrorDiskCacheFolder);
  const Dir sub(folder, name.substr(0, 2), true);
  try {
    if (!sub.Exists()) sub.Create();
  } catch (const std::exception&) {
  }
  // A link in the sub-folder's place would lead the write, and the look for
  // an existing file of the name, out of the cache folder.
  if (!sub.IsRealFolder()) throw static_cast<int>(RK_ModuleErrorDiskCacheFolder);
  return sub;
}

std::uint32_t RKp_CurrentSectorSize() {
  return RK_G_sectorSize.load();
}

void RKp_ChooseSectorSize(std::uint32_t bytes) {
  RK_G_sectorSize.store(bytes);
}

std::uint32_t RKp_GetSectorSize(const File& file) {
  static std::once_flag once;
  std::call_once(once, [&] {
    if (RK_G_sectorSize.load() != 0) return;  // chosen beforehand
    std::uint32_t size = kDefaultSectorSize;
    try {
      const plinth::native::SectorSizes sizes =
          plinth::native::GetVolumeSectorSizes(plinth::utility::FileUtils::GetVolumePath(file.FullPath()));
      // The physical block keeps the alignment rules of the logical sector
      // (it is a multiple of it) and makes each system write 64 of the
      // device's own blocks.
      if (sizes.physical != 0) {
        size = sizes.physical;
      } else if (sizes.logical != 0) {
        size = sizes.logical;
      }
    } catch (const std::exception&) {
    }
    RK_G_sectorSize.store(size);
  });
  return RK_G_sectorSize.load();
}

// ---------------------------------------------------------------------------
// FastWriteOnlyStream

FastWriteOnlyStream::FastWriteOnlyStream(const File& file, plinth::utility::Flags<unsigned> flags, Open how)
    : OPlatformByteStream(true, file, flags) {
  const plinth::ustring path = file.Helper().FullNativePath();
  const plinth::native::UnbufferedWriteHandle handle =
      how == Open::kCreate ? plinth::native::CreateForUnbufferedWrite(path, RKp_kWriteDurability)
                           : plinth::native::OpenExistingForUnbufferedWrite(path, RKp_kWriteDurability);
  // A direct descriptor must never see a short write retried at an
  // unaligned offset: it is an I/O error instead.
  SetPlatformHandle(handle.fd, false, handle.direct);
  syncBeforeClose_ = handle.NeedsSyncBeforeClose();
  const std::uint32_t sector = RKp_GetSectorSize(file);
  capacity_ = kSectorsPerBuffer * sector;
  buffer_ = static_cast<unsigned char*>(plinth::native::AlignedAlloc(capacity_, sector));
  hash_.reset(XXH3_createState());
  if (buffer_ == nullptr || !hash_) {
    plinth::native::AlignedFree(buffer_);
    if (how == Open::kCreate) {
      try {
        file.Delete();  // ours, and locked by us: nobody else can have taken it
      } catch (const std::exception&) {
      }
    }
    throw std::bad_alloc();
  }
  position_ = buffer_;
  XXH3_64bits_reset(hash_.get());
}

FastWriteOnlyStream::~FastWriteOnlyStream() {
  plinth::native::AlignedFree(buffer_);
}

void FastWriteOnlyStream::HashStateFree::operator()(XXH3_state_s* state) const {
  XXH3_freeState(state);
}

void FastWriteOnlyStream::Write(unsigned char byte) {
  WriteBlock(&byte, 1);
}

void FastWriteOnlyStream::WriteBlock(const void* data, std::uint32_t size) {
  if (size == 0) return;  // an empty block may come with no memory at all
  const auto* in = static_cast<const unsigned char*>(data);
  std::uint32_t space = capacity_ - static_cast<std::uint32_t>(position_ - buffer_);
  while (size >= space) {
    std::memcpy(position_, in, space);
    in += space;
    size -= space;
    WriteBuffer();
    space = capacity_;
  }
  std::memcpy(position_, in, size);
  position_ += size;
}

void RKp_ChecksumUpdate(XXH3_state_s* state, const void* data, std::size_t size) {
#if RK_XXH_DISPATCH
  XXH3_64bits_update_dispatch(state, data, size);
#else
  XXH3_64bits_update(state, data, size);
#endif
}

void FastWriteOnlyStream::WriteBuffer() {
  RKp_ChecksumUpdate(hash_.get(), buffer_, capacity_);
  OPlatformByteStream::WriteBlock(buffer_, capacity_);
  position_ = buffer_;
}

void FastWriteOnlyStream::Finish() {
  // Zeros, not whatever the buffer held before: padding carries nothing.
  std::memset(position_, 0, capacity_ - static_cast<std::uint32_t>(position_ - buffer_));
  WriteBuffer();
  XXH64_canonical_t sum;
  XXH64_canonicalFromHash(&sum, XXH3_64bits_digest(hash_.get()));
  // False on a file system without extended attributes: the file is then
  // written (and later read) without a checksum.
  SetAttribute(RKp_kChecksumAttribute, &sum, sizeof sum);
  if (syncBeforeClose_) OSFlush();
}

// ---------------------------------------------------------------------------
// PrepAndWrite

void RK_Stuff::PrepAndWrite(const boost::shared_ptr<RK_Bag>& target) {
  RK_PROFILE_SCOPE(RKp_Profile_StuffPrepAndWrite);
  RKp_ScQuietErrors quiet;

  boost::shared_ptr<File> file;  // the temporary file, renamed to the final one
  bool created = false;
  bool linked = false;
  int code = 0;
  try {
    if (!CanDiskCache()) RKp_FailVerification(2240, "PrepAndWrite() called on non-diskcacheable stuff");
    if (!target) RKp_FailVerification(2241, "PrepAndWrite() called with NULL bag");
    if (guid.IsNil()) RKp_FailVerification(2242, "Passed invalid GUID");

    const boost::shared_ptr<RK_Bag> global = RK_GlobalBag();
    if (!global) throw static_cast<int>(RK_InternalErrorCode);  // after RK_Death: no version to write
    const Dir folder = target->GetDiskCacheDirSpec();
    if (folder.IsEmpty()) throw static_cast<int>(RK_ModuleErrorDiskCacheFolder);

    RKp_CacheFileName parts;
    parts.guid = guid;
    const char* match = GetSubclassMatchname();
    const HK_UTF16String wideMatch = HK_AsciiToUTF16String(match);
    parts.matchName.assign(wideMatch.begin(), wideMatch.end());
    parts.version = global->GetAppVersion();
    GetHeader(parts.header);
    const ustring name = RKp_DiskCacheFileName(parts);

    const Dir sub = RKp_GetDiskCacheSubDir(folder, name);
    file = boost::make_shared<File>(sub, name + RKp_kTemporarySuffix);
    File final(sub, name);

    // A file of this name may be there already (written by an earlier run
    // or another process): the scan enters it, giving it to this item if
    // the item has none.
    RK_ScanOneDiskCacheFile(final);
    {
      RK_ScCacheLock lock;
      if (diskCacheFile) return;
    }
    // A temporary file means another write of this item is under way (or a
    // crashed one left it for the scan to clear); a final file that nobody
    // adopted could not be replaced by the rename anyway.
    if (file->Exists() || final.Exists()) return;

    const boost::posix_time::ptime start = RK_Now();
    {
      // Created and locked at once: a scan takes an unlocked temporary file
      // for a crashed writer's leftover.
      FastWriteOnlyStream stream(*file, plinth::filesupport::kStreamWrite,
                                 FastWriteOnlyStream::Open::kCreate);
      created = true;
      plinth::native::MarkNotContentIndexed(stream.GetPlatformHandle());
      Write(stream);
      stream.Finish();
      const double seconds = (RK_Now() - start).total_milliseconds() / 1000.0;
      RKp_OfferDiskSpeedSample(true, GetSizeInBytes(), seconds);
      const std::int64_t size = stream.Length();

      // Renamed and linked in one hold of the cache lock, while the stream
      // still holds the file's own lock: no scan can find the final name
      // before the file has its item, and an item that left the bag while
      // it was written (superseded, discarded), or that got a file
      // meanwhile, gets none (nothing could reach it to delete it again).
      RK_ScCacheLock lock;
      if (bag.lock() != target || diskCacheFile) throw static_cast<int>(RK_InternalErrorCode);
      // A purge (here or in another process) may have deleted the temporary
      // file while it was written, and another writer made one of the same
      // name since: renamed by name, that writer's unfinished file would be
      // published as this item's. It is not ours to delete either.
      if (!plinth::native::NamesOpenFile(file->FullPath(), stream.GetPlatformHandle())) {
        created = false;
        throw static_cast<int>(RK_InternalErrorCode);
      }
      file->Rename(name);
      LinkDiskCacheFile(file, size, target.get());
      linked = true;
    }
  } catch (int thrown) {
    code = thrown;
  } catch (const std::exception& e) {
    code = HK_TranslateAndReportException(e);
  }
  if (code != 0 && created && !linked) {
    try {
      file->Delete();
    } catch (const std::exception&) {
    }
  }
}
