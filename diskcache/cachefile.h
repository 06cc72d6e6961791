// Cache files (internal): their names, the sub-folder they live in, and the
// unbuffered stream that writes them.
//
// A cache file is named "GUID.match.VERSION.header.vxcache": the item's GUID
// as text, its subclass match name (ASCII), the application version in
// upper-case hexadecimal without leading zeros, and its header bytes in
// Base64 with "/" written as "-". The name carries everything the scan needs
// to rebuild an on-disk item, so the scan never opens a file. The content is
// exactly what the item's Write sends, padded to a whole buffer.
//
// A file is written under its name + ".tmp" (created exclusively, so two
// writers can never both write it), synced, and only then renamed: a crash
// leaves a temporary file, never a final file with missing content.
//
// Beside its content a file carries a checksum in an extended attribute
// (RKp_kChecksumAttribute); the format of the content is untouched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "plinth/files.h"
#include "plinth/guid.h"
#include "plinth/native.h"
#include "plinth/streams.h"
#include "rkcache/types.h"

#if defined(XXH_INLINE_ALL)
#include <xxhash.h>  // header-only xxHash renames its types: take them from it
#else
struct XXH3_state_s;  // xxhash.h: the writer's running checksum
#endif

// Adds bytes to a running checksum with the widest vector unit the machine
// has (xxHash picks it at run time on x86): the checksum must not slow the
// disk down.
void RKp_ChecksumUpdate(XXH3_state_s* state, const void* data, std::size_t size);

inline constexpr char16_t RKp_kCacheFileExtension[] = u".vxcache";
inline constexpr char16_t RKp_kTemporarySuffix[] = u".tmp";

// The extended attribute holding the XXH3 64-bit hash of the file's whole
// content, padding included: every byte on disk, so a reader checks the
// file from its first byte to its last without knowing where the payload
// ends. 8 bytes, xxHash's canonical (big-endian) form. The writer sets it
// on the temporary file before the data sync and the rename, so a final
// file has the right value or none. A read fails when the value differs or
// is not 8 bytes long (our writer never sets another length, so such a
// value is damage, not a format to tolerate); a file without it (another
// writer's, or one on a file system without extended attributes) is read
// unchecked.
inline constexpr char RKp_kChecksumAttribute[] = "user.rkcache.xxh3";

// The parts of a cache file name.
struct RKp_CacheFileName {
  plinth::utility::Guid guid;
  plinth::ustring matchName;  // ASCII, no "."
  std::uint32_t version = 0;
  RK_HeaderBytes header;
};

// The file name for `parts`. Throws std::invalid_argument for a match name
// that is not ASCII or holds a ".".
plinth::ustring RKp_DiskCacheFileName(const RKp_CacheFileName& parts);

// Reads a cache file name strictly: it must be exactly what
// RKp_DiskCacheFileName writes for the parts read back. Anything else
// throws std::invalid_argument. The version is not compared here.
RKp_CacheFileName RKp_ParseDiskCacheFileNameText(const plinth::ustring& name);

// The scan's parser: the parts of `file`'s name. A malformed name throws
// std::invalid_argument; a file of another application version than the
// global bag's throws the int RK_ErrorWrongAppVersion (9).
void RKp_ParseDiskCacheFileName(const plinth::filesupport::File& file, plinth::ustring& matchName,
                                plinth::utility::Guid& guid, RK_HeaderBytes& header);

// The sub-folder of the machine folder `folder` that holds the file `name`:
// its first two characters. Makes the machine folder again where it went
// (RKp_MakeMachineFolder) and the sub-folder when missing; a failure to
// create the sub-folder is left to the write that follows. Throws the int
// RK_ModuleErrorDiskCacheFolder when a link (or anything but a real
// folder) stands in the place of the machine folder, a folder above it or
// the sub-folder.
plinth::filesupport::Dir RKp_GetDiskCacheSubDir(const plinth::filesupport::Dir& folder,
                                                const plinth::ustring& name);

// The sector size the writer aligns to, taken once per process from the
// volume of the first file written (the device's physical block size where
// it reports one, else its logical sector size, else 4096).
std::uint32_t RKp_GetSectorSize(const plinth::filesupport::File& file);
// The sector size in use, 0 before the first file was opened; and a way for
// the project's tests and benchmarks to choose it before that.
std::uint32_t RKp_CurrentSectorSize();
void RKp_ChooseSectorSize(std::uint32_t bytes);

// How the writer makes a file durable (one data sync after the last
// buffer; see cachefile.cpp for the measurement behind the choice).
inline constexpr plinth::native::WriteDurability RKp_kWriteDurability =
    plinth::native::WriteDurability::kSyncBeforeClose;

// Writes a file through the operating system's unbuffered, sequential path:
// bytes collect in a sector-aligned buffer of 64 sectors, and every write to
// the system is that whole buffer. The last buffer is written in full too
// (padding), so a file of L payload bytes is (L / C + 1) * C long for a
// buffer of C bytes.
//
// Finish writes the last buffer and makes the file durable; only a
// finished stream has written a complete file. A stream destroyed without
// Finish writes nothing more (its writer deletes the incomplete file). The
// stream holds an exclusive lock on the file until it is destroyed.
// A stream belongs to one thread at a time.
class FastWriteOnlyStream : public plinth::filesupport::OPlatformByteStream {
 public:
  enum class Open {
    kExisting,  // the file must exist
    kCreate,    // the file must not exist: it is created, exclusively and already locked
  };
  // Opens `file`. Throws file_not_found_exception or io_error when it
  // cannot be opened (or created), std::bad_alloc without a buffer.
  FastWriteOnlyStream(const plinth::filesupport::File& file, plinth::utility::Flags<unsigned> flags,
                      Open how = Open::kExisting);
  ~FastWriteOnlyStream() override;
  FastWriteOnlyStream(const FastWriteOnlyStream&) = delete;
  FastWriteOnlyStream& operator=(const FastWriteOnlyStream&) = delete;

  void Write(unsigned char byte) override;
  void WriteBlock(const void* data, std::uint32_t size) override;
  // Writes the last buffer in full, sets the checksum attribute (where the
  // file system keeps attributes) and syncs the data. Throws io_error.
  void Finish();

  std::uint32_t Capacity() const { return capacity_; }

 private:
  struct HashStateFree {
    void operator()(XXH3_state_s* state) const;
  };
  void WriteBuffer();

  std::unique_ptr<XXH3_state_s, HashStateFree> hash_;  // over every buffer written so far
  std::uint32_t capacity_ = 0;
  unsigned char* buffer_ = nullptr;
  unsigned char* position_ = nullptr;
  bool syncBeforeClose_ = true;
};
