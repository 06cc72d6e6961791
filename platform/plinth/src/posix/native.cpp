// POSIX stand-ins for the Windows calls behind unbuffered cache-file writes.
#include "plinth/native.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "faults.h"
#include "plinth/files.h"
#include "posix_util.h"

namespace plinth {

namespace native {

namespace {

using control::Operation;

bool IsPowerOfTwo(std::uint64_t v) {
  return v != 0 && (v & (v - 1)) == 0;
}

// A power-of-two size from a sysfs file; 0 when absent or implausible.
std::uint32_t ReadSysfsSize(const std::string& path) {
  std::ifstream in(path);
  unsigned long v = 0;
  if (!(in >> v) || v > 0xFFFFFFFFul || !IsPowerOfTwo(v)) return 0;
  return static_cast<std::uint32_t>(v);
}

// A queue limit of the block device that holds the volume; a partition
// keeps its queue limits in its parent device's folder.
std::uint32_t ReadQueueLimit(dev_t device, const char* name) {
  const std::string dev =
      "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
  const std::uint32_t own = ReadSysfsSize(dev + "/queue/" + name);
  return own != 0 ? own : ReadSysfsSize(dev + "/../queue/" + name);
}

}  // namespace

namespace {

// Locks a freshly opened descriptor exclusively and advises sequential
// writing; closes it on failure.
UnbufferedWriteHandle Finish(int fd, bool direct, WriteDurability durability, const ustring& path) {
  // Exclusive, like a share mode of 0: a second writer is refused at once
  // rather than interleaving its blocks with ours, and the lock marks the
  // file as in use for DeleteIfUnlocked.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    // A file just created stays: whoever holds its lock (a scan that took
    // it for stale) removes it.
    detail::ThrowSystemError("lock (held by another writer)", path, e);
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  UnbufferedWriteHandle handle;
  handle.fd = fd;
  handle.direct = direct;
  handle.durability = durability;
  return handle;
}

int BaseFlags(WriteDurability durability) {
  return O_WRONLY | O_NOFOLLOW | O_CLOEXEC | (durability == WriteDurability::kSyncEachWrite ? O_DSYNC : 0);
}

}  // namespace

UnbufferedWriteHandle OpenExistingForUnbufferedWrite(const ustring& path, WriteDurability durability) {
  const std::string native = detail::NativePath(path);
  if (const int e = detail::InjectedError(Operation::kOpenForUnbufferedWrite, path))
    detail::ThrowSystemError("open for unbuffered writing", path, e);
  // No O_CREAT: the writer creates the file exclusively beforehand and
  // must not resurrect one that was deleted meanwhile. O_NOFOLLOW: a link
  // planted in the cache folder must not be written through.
  const int flags = BaseFlags(durability);
  int fd = -1;
  if (!detail::SimulatingDirectRefusal()) {
    fd = ::open(native.c_str(), flags | O_DIRECT);
  } else {
    errno = EINVAL;
  }
  const bool direct = fd >= 0;
  // The one place where a refused O_DIRECT (tmpfs and other file systems
  // without direct I/O) falls back to writing through the OS cache; the
  // handle then reports that the caller must sync before closing.
  if (fd < 0 && errno == EINVAL) fd = ::open(native.c_str(), flags);
  if (fd < 0) detail::ThrowSystemError("open for unbuffered writing", path, errno);
  return Finish(fd, direct, durability, path);
}

UnbufferedWriteHandle CreateForUnbufferedWrite(const ustring& path, WriteDurability durability) {
  const std::string native = detail::NativePath(path);
  if (const int e = detail::InjectedError(Operation::kCreate, path))
    detail::ThrowSystemError("create", path, e);
  if (const int e = detail::InjectedError(Operation::kOpenForUnbufferedWrite, path))
    detail::ThrowSystemError("open for unbuffered writing", path, e);
  // Created and locked on one descriptor, so the file is never seen
  // unlocked for longer than between these two calls. O_DIRECT is set
  // afterwards: a file system that refuses it would otherwise refuse the
  // open after creating the file.
  const int fd = ::open(native.c_str(), BaseFlags(durability) | O_CREAT | O_EXCL, 0666);
  if (fd < 0) detail::ThrowSystemError("create", path, errno);
  bool direct = false;
  if (!detail::SimulatingDirectRefusal()) {
    const int flags = ::fcntl(fd, F_GETFL);
    direct = flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_DIRECT) == 0;
  }
  return Finish(fd, direct, durability, path);
}

SectorSizes GetVolumeSectorSizes(const ustring& volumePath) {
  SectorSizes sizes;
  std::string native;
  try {
    native = detail::NativePath(volumePath);
  } catch (const std::exception&) {
    return sizes;
  }
  struct stat st;
  if (::stat(native.c_str(), &st) != 0) return sizes;
#ifdef STATX_DIOALIGN
  struct statx sx;
  if (::statx(AT_FDCWD, native.c_str(), 0, STATX_DIOALIGN, &sx) == 0 && (sx.stx_mask & STATX_DIOALIGN) != 0 &&
      IsPowerOfTwo(sx.stx_dio_offset_align)) {
    sizes.logical = sx.stx_dio_offset_align;
  }
#endif
  // Without the direct-I/O alignment from the kernel, the logical block
  // size of the device that holds the volume.
  if (sizes.logical == 0) sizes.logical = ReadQueueLimit(st.st_dev, "logical_block_size");
  sizes.physical = ReadQueueLimit(st.st_dev, "physical_block_size");
  return sizes;
}

bool DeleteIfUnlocked(const ustring& path) {
  const std::string native = detail::NativePath(path);
  // lstat first: opening a pipe or a device, even without blocking, is not
  // harmless, and a link is never followed.
  struct stat named;
  if (::lstat(native.c_str(), &named) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    detail::ThrowSystemError("stat", path, errno);
  }
  if (!S_ISREG(named.st_mode)) return false;
  const int fd = ::open(native.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // Gone or swapped for a link since the lstat: not ours to delete.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return false;
    detail::ThrowSystemError("open", path, errno);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }  // releases the lock too
  } closer{fd};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    detail::ThrowSystemError("lock", path, errno);
  }
  // The name may have been given to another file between the open and the
  // lock (a writer renaming its result into place): delete only the file
  // that was locked.
  struct stat locked;
  if (::fstat(fd, &locked) != 0) detail::ThrowSystemError("stat", path, errno);
  if (::lstat(native.c_str(), &named) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    detail::ThrowSystemError("stat", path, errno);
  }
  if (!S_ISREG(named.st_mode) || named.st_dev != locked.st_dev || named.st_ino != locked.st_ino) return false;
  int e = detail::InjectedError(Operation::kDelete, path);
  if (e == 0 && ::unlink(native.c_str()) != 0) e = errno;
  if (e == ENOENT) return false;
  if (e != 0) detail::ThrowSystemError("delete", path, e);
  return true;
}

bool IsHeldByWriter(const ustring& path) {
  const std::string native = detail::NativePath(path);
  struct stat named;
  if (::lstat(native.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return false;
  const int fd = ::open(native.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return false;
    detail::ThrowSystemError("open", path, errno);
  }
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // releases the shared lock, if taken
  return held;
}

bool NamesOpenFile(const ustring& path, int fd) {
  struct stat open;
  if (::fstat(fd, &open) != 0) detail::ThrowSystemError("stat", path, errno);
  struct stat named;
  if (::lstat(detail::NativePath(path).c_str(), &named) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    detail::ThrowSystemError("stat", path, errno);
  }
  return S_ISREG(named.st_mode) && named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

bool MarkNotContentIndexed(int fd) {
  // Linux has no "not content indexed" attribute; the nearest honest thing
  // is the freedesktop extended attribute that desktop indexers honour.
  // File systems without user extended attributes refuse it: false then.
  static const char kName[] = "user.xdg.robots.index";
  static const char kValue[] = "false";
  return ::fsetxattr(fd, kName, kValue, sizeof(kValue) - 1, 0) == 0;
}

void* AlignedAlloc(std::size_t size, std::size_t alignment) {
  if (!IsPowerOfTwo(alignment)) return nullptr;
  if (alignment < sizeof(void*)) alignment = sizeof(void*);
  void* p = nullptr;
  if (::posix_memalign(&p, alignment, size == 0 ? 1 : size) != 0) return nullptr;
  return p;
}

void AlignedFree(void* p) {
  std::free(p);
}

}  // namespace native
}  // namespace plinth
