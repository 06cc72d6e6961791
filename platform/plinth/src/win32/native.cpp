// The Windows calls behind unbuffered cache-file writes.
//
// The writer's lock is its open handle: the file is opened sharing no
// writing, so while it is written no other open that writes or asks for
// exclusive use (a second writer, a scan that wants to delete it) succeeds;
// the POSIX files' flock means the same. Reparse points (symbolic links, junctions) are opened as themselves
// (FILE_FLAG_OPEN_REPARSE_POINT) and refused, never written through.
#include "plinth/native.h"

#include <malloc.h>

#include <atomic>
#include <cerrno>

#include "faults.h"
#include "plinth/files.h"
#include "win32_util.h"

namespace plinth {

namespace native {

namespace {

using control::Operation;
using detail::SystemPath;
using detail::ThrowSystemError;
using detail::ThrowWin32Error;

// FILE_FLAG_WRITE_THROUGH | FILE_FLAG_NO_BUFFERING | FILE_FLAG_SEQUENTIAL_SCAN
// | FILE_ATTRIBUTE_NORMAL: unbuffered, written through, sequential.
constexpr DWORD kUnbufferedFlags = 0xA8000080;
static_assert(kUnbufferedFlags == (FILE_FLAG_WRITE_THROUGH | FILE_FLAG_NO_BUFFERING |
                                   FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL),
              "the unbuffered writer's flags");

bool IsPowerOfTwo(std::uint64_t v) {
  return v != 0 && (v & (v - 1)) == 0;
}

// GENERIC_WRITE, a handle that is not inherited, shared for reading and
// deletion only: no one else writes the file while it is written, and an
// open that asks for exclusive use (a scan's delete-if-unlocked) fails.
// Reading is shared so that a check-out may read the file once it is
// published, before the writer has closed it; deletion because the writer
// renames its file into place while it still holds it (under the cache
// lock, as on POSIX), which share mode 0 would refuse. A purge may then
// delete it meanwhile, as on POSIX, and the writer notices (NamesOpenFile).
HANDLE OpenForWriting(const std::wstring& path, DWORD disposition, bool unbuffered) {
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  const DWORD flags = (unbuffered ? kUnbufferedFlags : (kUnbufferedFlags & ~FILE_FLAG_NO_BUFFERING)) |
                      FILE_FLAG_OPEN_REPARSE_POINT;
  return ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, &security,
                       disposition, flags, nullptr);
}

UnbufferedWriteHandle Open(const ustring& path, DWORD disposition, WriteDurability durability) {
  const std::wstring system = SystemPath(path);
  const char* op = disposition == CREATE_NEW ? "create" : "open for unbuffered writing";
  const bool tryDirect = !detail::SimulatingDirectRefusal();
  HANDLE h = tryDirect ? OpenForWriting(system, disposition, true) : INVALID_HANDLE_VALUE;
  bool direct = h != INVALID_HANDLE_VALUE;
  // The one place where a volume that refuses unbuffered I/O falls back to
  // writing through the system cache (with a flush before closing).
  if (!direct && (!tryDirect || ::GetLastError() == ERROR_INVALID_PARAMETER ||
                  ::GetLastError() == ERROR_NOT_SUPPORTED)) {
    h = OpenForWriting(system, disposition, false);
  }
  if (h == INVALID_HANDLE_VALUE) ThrowWin32Error(op, path, ::GetLastError());
  if (detail::HandleIsLink(h)) {
    ::CloseHandle(h);
    ThrowSystemError(op, path, ELOOP);
  }
  const int fd = detail::DescriptorFor(h);
  if (fd < 0) ThrowSystemError(op, path, errno);
  UnbufferedWriteHandle handle;
  handle.fd = fd;
  handle.direct = direct;
  handle.durability = durability;
  return handle;
}

}  // namespace

UnbufferedWriteHandle OpenExistingForUnbufferedWrite(const ustring& path, WriteDurability durability) {
  if (const int e = detail::InjectedError(Operation::kOpenForUnbufferedWrite, path))
    ThrowSystemError("open for unbuffered writing", path, e);
  return Open(path, OPEN_EXISTING, durability);
}

UnbufferedWriteHandle CreateForUnbufferedWrite(const ustring& path, WriteDurability durability) {
  if (const int e = detail::InjectedError(Operation::kCreate, path)) ThrowSystemError("create", path, e);
  if (const int e = detail::InjectedError(Operation::kOpenForUnbufferedWrite, path))
    ThrowSystemError("open for unbuffered writing", path, e);
  // CREATE_NEW: created exclusively, and held from the first moment, so no
  // one can take a file being created for a stale one.
  return Open(path, CREATE_NEW, durability);
}

SectorSizes GetVolumeSectorSizes(const ustring& volumePath) {
  SectorSizes sizes;
  std::wstring root(volumePath.begin(), volumePath.end());
  if (root.empty()) return sizes;
  if (root.back() != L'\\') root += L'\\';
  DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, clusters = 0;
  if (::GetDiskFreeSpaceW(root.c_str(), &sectorsPerCluster, &bytesPerSector, &freeClusters, &clusters) &&
      IsPowerOfTwo(bytesPerSector)) {
    sizes.logical = bytesPerSector;
  }
  return sizes;
}

namespace {

// Opens the regular file at path as itself for `access`, sharing `share`;
// null when the name is missing, not a regular file, being deleted, or
// open elsewhere in a way that refuses this open.
HANDLE OpenRegularFile(const ustring& path, DWORD access, DWORD share, const char* op) {
  const HANDLE h = ::CreateFileW(SystemPath(path).c_str(), access, share, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = ::GetLastError();
    // A file deleted while open stays, delete-pending, until its last
    // handle goes, and refuses every open meanwhile (access denied).
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == ERROR_SHARING_VIOLATION ||
        e == ERROR_ACCESS_DENIED || e == ERROR_DELETE_PENDING) {
      return nullptr;
    }
    ThrowWin32Error(op, path, e);
  }
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
      (basic.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    ::CloseHandle(h);
    return nullptr;
  }
  return h;
}

}  // namespace

bool DeleteIfUnlocked(const ustring& path) {
  // Share mode 0 and delete access: refused while anyone holds the file (a
  // writer above all), and no writer can open it while it is deleted. The file is
  // deleted through the handle, so exactly the file that was checked goes.
  const HANDLE h = OpenRegularFile(path, DELETE, 0, "open");
  if (h == nullptr) return false;
  struct Closer {
    HANDLE h;
    ~Closer() { ::CloseHandle(h); }
  } closer{h};
  if (const int e = detail::InjectedError(Operation::kDelete, path)) ThrowSystemError("delete", path, e);
  FILE_DISPOSITION_INFO dispose{TRUE};
  if (!::SetFileInformationByHandle(h, FileDispositionInfo, &dispose, sizeof dispose)) {
    ThrowWin32Error("delete", path, ::GetLastError());
  }
  return true;
}

bool IsHeldByWriter(const ustring& path) {
  const detail::NameInfo info = detail::LookAt(path);
  if (!info.IsRegularFile()) return false;
  // Asking to write (nothing is written) while sharing everything: only an
  // open that shares no writing (the writer's) refuses it.
  const HANDLE h = ::CreateFileW(detail::SystemPath(path).c_str(), FILE_WRITE_DATA,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_SHARING_VIOLATION;
  ::CloseHandle(h);
  return false;
}

namespace {

bool SameFile(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION x{}, y{};
  return ::GetFileInformationByHandle(a, &x) && ::GetFileInformationByHandle(b, &y) &&
         x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow;
}

}  // namespace

bool NamesOpenFile(const ustring& path, int fd) {
  // No data access: an attributes-only open is allowed past the writer's
  // share mode.
  const HANDLE named = OpenRegularFile(path, FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, "open");
  if (named == nullptr) return false;
  const bool same = SameFile(named, detail::HandleOf(fd));
  ::CloseHandle(named);
  return same;
}

bool MarkNotContentIndexed(int fd) {
  // Through the writer's handle (which has FILE_WRITE_ATTRIBUTES): a link
  // that has meanwhile taken the file's name is never marked.
  const HANDLE h = detail::HandleOf(fd);
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) return false;
  basic.FileAttributes |= FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  return ::SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic) != 0;
}

void* AlignedAlloc(std::size_t size, std::size_t alignment) {
  if (!IsPowerOfTwo(alignment)) return nullptr;
  return ::_aligned_malloc(size == 0 ? 1 : size, alignment);
}

void AlignedFree(void* p) {
  ::_aligned_free(p);
}

}  // namespace native
}  // namespace plinth
