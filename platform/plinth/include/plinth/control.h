// The control API of the platform library: what a host program's tests (and
// ours) use to make file operations fail on purpose and to set the free
// space a volume reports. The module never calls these.
//
// Faults. A rule names an operation, the errno it fails with, how many
// matching operations pass before it fires (`skip`) and how many it then
// fails in a row (`times`, or kUntilCleared). A rule with a non-empty
// `pathContains` matches only operations on a path containing that text.
// Every matching operation is counted by every rule, also one that another
// rule fails; at most one fault fires per operation (the earliest-armed due
// rule). A fired fault surfaces exactly as the real failure would: an
// io_error (file_not_found_exception for ENOENT and ENOTDIR) with Code() the
// errno and a message naming the path; nothing is done on the file system.
//
// Thread safety: every function may be called from any thread at any time.
// With no rule armed an operation pays one relaxed atomic load for this.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

#include "plinth/export.h"
#include "plinth/types.h"

namespace plinth {
namespace control {

enum class Operation {
  kCreate,                  // File::Create, and an OPlatformByteStream opening its own file
  kOpenForUnbufferedWrite,  // native::OpenExistingForUnbufferedWrite
  kOpenForReading,          // the IPlatformByteStream constructor
  kOpenFolder,              // opening a folder to list or delete it (each level of a walk)
  kWrite,                   // each OPlatformByteStream::Write / WriteBlock call
  kDataSync,                // OPlatformByteStream::OSFlush and the sync done on close
  kRename,                  // File::Rename (either name may match the filter)
  kRead,                    // each IPlatformByteStream::Read / ReadBlock call, buffered fills included
  kFreeSpace,               // FileUtils::GetVolumeFreeSpace (checked before any override)
  kDelete,                  // removing a name: File::Delete, each entry of Dir::Delete,
                            // native::DeleteIfUnlocked, dropping the old name in a rename
  kSetAttribute,            // OPlatformByteStream::SetAttribute (ENOTSUP: a file system without them)
};

inline constexpr std::uint64_t kUntilCleared = std::numeric_limits<std::uint64_t>::max();

// Fails `times` matching operations with errno `error`, after `skip`
// matching operations have passed. skip 2 fails the third write.
// REQUIRES: error > 0, times > 0 (std::invalid_argument otherwise).
PLINTH_API void FailOperation(Operation operation, int error, std::uint64_t skip = 0, std::uint64_t times = 1,
                              const ustring& pathContains = {});

// Makes `times` matching reads (Operation::kRead) return at most `bytes`
// bytes instead of failing, after `skip` have passed. bytes 0: the read
// sees the end of the file. The bytes returned are the file's real ones.
// REQUIRES: times > 0.
PLINTH_API void ShortenReads(std::uint32_t bytes, std::uint64_t skip = 0, std::uint64_t times = 1,
                             const ustring& pathContains = {});

// Removes every rule and sets FaultsFired back to 0.
PLINTH_API void ClearFaults();

// Faults (failures and shortened reads) fired since the last ClearFaults.
PLINTH_API std::uint64_t FaultsFired();

// While set, FileUtils::GetVolumeFreeSpace for `path` or any path below it
// returns `bytes` without asking the file system; the longest matching
// folder wins. std::nullopt removes the override for exactly that path.
// Paths are compared after the lexical normalisation Dir applies (absolute,
// no "." or "..", no trailing separator), never resolved through links.
PLINTH_API void SetVolumeFreeSpace(const ustring& path, std::optional<std::uint64_t> bytes);

}  // namespace control
}  // namespace plinth
