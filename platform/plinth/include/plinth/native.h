// The operating-system calls behind unbuffered cache-file writes, in one
// place per OS.
//
// Every function may be called from any thread. Failures throw
// filesupport::io_error (file_not_found_exception when the file or its
// folder is missing) naming the path, unless a function says otherwise.
// Links are never followed: a symbolic link at the path is an error (ELOOP)
// or, for DeleteIfUnlocked, left alone.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plinth/export.h"
#include "plinth/types.h"

namespace plinth {
namespace native {

// How the data written through an unbuffered handle reaches the device.
enum class WriteDurability {
  // No O_DSYNC: writes return once submitted, and one data sync before
  // closing makes them (and the file's size) durable. Fewer device flushes.
  kSyncBeforeClose,
  // O_DSYNC: each write returns only once its data is on the device.
  kSyncEachWrite,
};

struct UnbufferedWriteHandle {
  int fd = -1;
  // True when the handle bypasses the OS file cache (O_DIRECT): writes must
  // then be whole aligned blocks from aligned memory. False when the file
  // system refused that: the handle writes through the cache.
  bool direct = false;
  WriteDurability durability = WriteDurability::kSyncBeforeClose;
  // Whether the caller must sync the data (fdatasync, OPlatformByteStream's
  // dataSyncOnClose) before closing: always for kSyncBeforeClose, and for
  // any handle that writes through the OS cache.
  bool NeedsSyncBeforeClose() const { return durability == WriteDurability::kSyncBeforeClose || !direct; }
};

// Opens an existing file for unbuffered, sequential, exclusive writing: the
// handle holds a non-blocking exclusive flock for as long as it is open, so
// a second writer (or DeleteIfUnlocked) is refused at once (EWOULDBLOCK).
// O_DIRECT is used where the file system allows it; where it refuses
// (EINVAL, e.g. tmpfs) the handle writes through the OS cache instead.
// A symbolic link at the path is refused (io_error, ELOOP). The file is
// never created: a missing one is file_not_found_exception.
PLINTH_API UnbufferedWriteHandle OpenExistingForUnbufferedWrite(
    const ustring& path, WriteDurability durability = WriteDurability::kSyncBeforeClose);

// The same for a file that must not exist yet: creates it exclusively
// (io_error with EEXIST if it exists) and locks it on the same descriptor,
// so that no one can take a file being created for a stale one.
PLINTH_API UnbufferedWriteHandle
CreateForUnbufferedWrite(const ustring& path, WriteDurability durability = WriteDurability::kSyncBeforeClose);

// Test control: while on, opening for unbuffered writing behaves as on a
// file system that refuses O_DIRECT, so the fallback can be exercised on
// any disk.
PLINTH_API void TEST_SimulateDirectIORefusal(bool refuse);

struct SectorSizes {
  std::uint32_t logical = 0;   // the direct-I/O alignment (logical sector size); 0 when unknown
  std::uint32_t physical = 0;  // the device's physical block size; 0 when unknown
};

// The sector sizes of the volume mounted at (or holding) volumePath. Each is
// a power of two or 0; a volume on no block device (tmpfs, network file
// systems) usually has no physical size. Never throws.
PLINTH_API SectorSizes GetVolumeSectorSizes(const ustring& volumePath);

// The logical sector size alone (GetVolumeSectorSizes().logical); false,
// with sectorSize untouched, when it cannot be determined.
PLINTH_API bool GetVolumeSectorSize(const ustring& volumePath, std::uint32_t& sectorSize);

// Deletes a file left behind by a writer that is gone. A writer holds an
// exclusive flock on its file for as long as it writes (see
// OpenExistingForUnbufferedWrite); flock locks belong to an open file, so
// this tells a live writer from a dead one across processes and between
// threads of one process alike.
// Returns true when the path named an unlocked regular file and it was
// unlinked (under the lock, after checking the name still names the file
// that was locked). Returns false and changes nothing when the file is
// locked, missing, or not a regular file (a link, a folder, a pipe).
// Throws io_error for other failures (e.g. permission denied).
// A file just created whose writer has not locked it yet counts as
// unlocked: offer only files too old to be a write in progress.
PLINTH_API bool DeleteIfUnlocked(const ustring& path);

// Whether a writer (any open file description, in any process) holds an
// exclusive lock on the regular file at path; false for a file nobody
// holds, a missing name, a link or anything not a regular file. Asks with
// a shared lock it releases at once; changes nothing.
PLINTH_API bool IsHeldByWriter(const ustring& path);

// Whether `path` names the very file open on `fd` (a regular file, not a
// link to it). A file is renamed by name, and a name can be deleted and
// given to another file while the file is open: a writer asks this before
// it publishes its file under a new name. False when the path names nothing
// or something else. Throws io_error for other failures.
PLINTH_API bool NamesOpenFile(const ustring& path, int fd);

// Marks the file open on `fd` (a handle from CreateForUnbufferedWrite or
// OpenExistingForUnbufferedWrite) as not to be indexed by desktop search.
// Through the handle: whatever has meanwhile taken the file's name (a
// link) is never marked. Returns false where the file system cannot
// record the mark.
PLINTH_API bool MarkNotContentIndexed(int fd);

// Memory aligned to `alignment` (a power of two); null on failure.
PLINTH_API void* AlignedAlloc(std::size_t size, std::size_t alignment);
PLINTH_API void AlignedFree(void* p);

}  // namespace native
}  // namespace plinth
