// Files and folders over std::filesystem and POSIX calls. Paths are UTF-16
// at the interface and UTF-8 at every system call (detail::NativePath).
//
// Folder walks (Dir::Delete, RecursiveFileIterator) open each level relative
// to its parent's descriptor with O_NOFOLLOW, so a link met on the way, or a
// folder swapped for one meanwhile, is never entered: nothing outside the
// starting folder is listed or removed.
#include "plinth/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/date_time/posix_time/posix_time_duration.hpp>
#include <boost/locale/encoding_utf.hpp>
#include <boost/make_shared.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "faults.h"
#include "folder_walk.h"
#include "plinth/text.h"
#include "posix_util.h"

namespace plinth {

namespace fs = std::filesystem;

namespace detail {

std::string NativePath(const ustring& path) {
  return utility::UTF16to8(path);
}

}  // namespace detail

namespace filesupport {

namespace {

using control::Operation;
using detail::InjectedError;
using detail::NativePath;
using detail::ThrowSystemError;

// Absolute, lexically normal, without a trailing separator (except "/").
ustring NormalisePath(const ustring& path) {
  if (path.empty()) return path;
  fs::path p = fs::path(NativePath(path));
  if (p.is_relative()) p = fs::absolute(p);
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return utility::UTF8to16(s);
}

ustring LastComponent(const ustring& path) {
  const auto slash = path.find_last_of(kPathSeparator);
  return slash == ustring::npos ? path : path.substr(slash + 1);
}

ustring ParentOf(const ustring& path) {
  const auto slash = path.find_last_of(kPathSeparator);
  if (slash == ustring::npos) return ustring();
  if (slash == 0) return ustring(1, kPathSeparator);
  return path.substr(0, slash);
}

ustring Join(const ustring& folder, const ustring& name) {
  if (!folder.empty() && folder.back() == kPathSeparator) return folder + name;
  return folder + kPathSeparator + name;
}

boost::posix_time::ptime ToPtime(std::int64_t seconds, std::uint32_t nanoseconds) {
  return boost::posix_time::from_time_t(static_cast<std::time_t>(seconds)) +
         boost::posix_time::microseconds(nanoseconds / 1000);
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

// A stream over the open folder fd, which it then owns; null (fd closed,
// errno kept) on failure.
DirStream StreamOf(int fd) {
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int e = errno;
    ::close(fd);
    errno = e;
  }
  return DirStream(d);
}

// Opens the folder `name` (relative to dirFd, or AT_FDCWD) for listing; a
// link in its last component is followed only when asked. -1 with errno set
// on failure.
int OpenFolderAt(int dirFd, const char* name, const ustring& path, bool followLink = false) {
  if (const int e = InjectedError(Operation::kOpenFolder, path)) {
    errno = e;
    return -1;
  }
  return ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
}

bool IsDotOrDotDot(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// The entry's type (S_IFDIR, S_IFREG, S_IFLNK, ...) as the entry itself, not
// a link's target; 0 when it cannot be examined (errno set).
mode_t EntryType(int dirFd, const dirent* entry) {
  if (entry->d_type != DT_UNKNOWN) return DTTOIF(entry->d_type);
  struct stat st;
  if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  return st.st_mode & S_IFMT;
}

// The type of what is at the path (S_IFREG, S_IFDIR, S_IFLNK, ...), a link
// in its last component followed only when asked; 0 when there is nothing
// or it cannot be examined.
mode_t TypeAt(const ustring& path, bool followLink) {
  struct stat st;
  if (path.empty()) return 0;
  const std::string native = NativePath(path);
  if ((followLink ? ::stat(native.c_str(), &st) : ::lstat(native.c_str(), &st)) != 0) return 0;
  return st.st_mode & S_IFMT;
}

// The UTF-16 spelling of an entry's name; false for a name that is not valid
// UTF-8, which the UTF-16 interface cannot name.
bool UTF16Name(const char* name, ustring& out) {
  try {
    out = utility::UTF8to16(name);
    return true;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

// The first failure of a walk that goes on after failures.
struct FirstFailure {
  const char* op = nullptr;
  ustring path;
  int code = 0;
  void Note(const char* o, const ustring& p, int c) {
    if (op != nullptr) return;
    op = o;
    path = p;
    code = c;
  }
  void ThrowIfAny() const {
    if (op != nullptr) ThrowSystemError(op, path, code);
  }
};

// Removes `name` from the folder dirFd (a folder with AT_REMOVEDIR in flags).
// A name already gone is no failure.
void RemoveName(int dirFd, const char* name, const ustring& path, int flags, FirstFailure& failure) {
  int e = InjectedError(Operation::kDelete, path);
  if (e == 0 && ::unlinkat(dirFd, name, flags) != 0) e = errno;
  if (e != 0 && e != ENOENT) failure.Note((flags & AT_REMOVEDIR) != 0 ? "delete folder" : "delete", path, e);
}

// Removes everything inside the open folder dirFd (taking ownership of it),
// never leaving it: entries are examined without following links, and a
// sub-folder swapped for a link or a file before it is opened is removed as
// what it has become. A failure is recorded and the walk goes on, so one bad
// entry costs only itself and the folders above it.
void RemoveContents(int dirFd, const ustring& path, FirstFailure& failure) {
  const DirStream dir = StreamOf(dirFd);
  if (!dir) {
    failure.Note("list folder", path, errno);
    return;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) failure.Note("list folder", path, errno);
      return;
    }
    const char* name = entry->d_name;
    if (IsDotOrDotDot(name)) continue;
    // Errors name the entry as best they can; a name that is not UTF-8 is
    // still removed.
    const ustring childPath =
        Join(path, boost::locale::conv::utf_to_utf<char16_t>(std::string(name), boost::locale::conv::skip));
    struct stat st;
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) failure.Note("stat", childPath, errno);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      RemoveName(dirFd, name, childPath, 0, failure);
      continue;
    }
    const int childFd = OpenFolderAt(dirFd, name, childPath);
    if (childFd >= 0) {
      RemoveContents(childFd, childPath, failure);
      RemoveName(dirFd, name, childPath, AT_REMOVEDIR, failure);
    } else if (errno == ELOOP || errno == ENOTDIR) {
      RemoveName(dirFd, name, childPath, 0, failure);
    } else if (errno != ENOENT) {
      failure.Note("open folder", childPath, errno);
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// File

File::File(const Dir& folder, const ustring& name) : path_(Join(folder.FullPath(), name)) {}

File::File(const ustring& fullPath) : path_(NormalisePath(fullPath)) {}

ustring File::GetName() const {
  return LastComponent(path_);
}

Dir File::GetParent() const {
  return Dir(ParentOf(path_));
}

bool File::Exists() const {
  return TypeAt(path_, false) == S_IFREG;
}

bool File::IsLink() const {
  return TypeAt(path_, false) == S_IFLNK;
}

void File::Create(bool exclusive) const {
  // Not exclusive: an existing file is emptied, so the result is always an
  // empty file. O_NOFOLLOW: a link in its place is not emptied through.
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  if (const int e = InjectedError(Operation::kCreate, path_)) ThrowSystemError("create", path_, e);
  const int fd = ::open(NativePath(path_).c_str(), flags, 0666);
  if (fd < 0) ThrowSystemError("create", path_, errno);
  if (::close(fd) != 0 && errno != EINTR) ThrowSystemError("close", path_, errno);
}

void File::Delete() const {
  int e = InjectedError(Operation::kDelete, path_);
  if (e == 0 && ::unlink(NativePath(path_).c_str()) != 0) e = errno;
  if (e != 0) ThrowSystemError("delete", path_, e);
}

void File::Rename(const ustring& newName) {
  if (newName.empty() || newName.find(kPathSeparator) != ustring::npos || newName == u"." ||
      newName == u"..") {
    throw io_error(path_, EINVAL, "rename '" + detail::PathForMessage(path_) + "': invalid new name");
  }
  const ustring target = Join(ParentOf(path_), newName);
  const std::string from = NativePath(path_);
  const std::string to = NativePath(target);
  // Never replace an existing file: two writers of one name must not
  // silently overwrite each other's result.
  int e = InjectedError(Operation::kRename, path_, &target);
  if (e == 0 && ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) e = errno;
  if (e != 0) {
    if (e != EINVAL && e != ENOSYS) ThrowSystemError("rename", path_, e);
    // The file system has no atomic no-replace rename: a hard link fails
    // atomically when the target exists; then drop the old name. If that
    // fails the new name goes again: a failed rename never leaves both.
    if (::link(from.c_str(), to.c_str()) != 0) ThrowSystemError("rename", path_, errno);
    int dropError = InjectedError(Operation::kDelete, path_);
    if (dropError == 0 && ::unlink(from.c_str()) != 0) dropError = errno;
    if (dropError != 0) {
      ::unlink(to.c_str());
      ThrowSystemError("rename", path_, dropError);
    }
  }
  path_ = target;
}

std::uint64_t File::Size(int selector) const {
  if (selector != 0) return 0;
  struct stat st;
  if (::lstat(NativePath(path_).c_str(), &st) != 0) ThrowSystemError("stat", path_, errno);
  return static_cast<std::uint64_t>(st.st_size);
}

namespace {

// One statx of `name` relative to dirFd (AT_FDCWD: a path), not following a link.
FileFacts FactsAt(int dirFd, const char* name, const ustring& pathForErrors) {
  struct statx sx;
  if (::statx(dirFd, name, AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME | STATX_SIZE, &sx) != 0) {
    ThrowSystemError("statx", pathForErrors, errno);
  }
  FileFacts facts;
  facts.modified = ToPtime(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
  // Not every file system records a birth time; the modification time is
  // the nearest honest answer there.
  facts.created =
      (sx.stx_mask & STATX_BTIME) != 0 ? ToPtime(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec) : facts.modified;
  facts.size = sx.stx_size;
  return facts;
}

}  // namespace

FileFacts File::Facts() const {
  return FactsAt(AT_FDCWD, NativePath(path_).c_str(), path_);
}

boost::posix_time::ptime File::Created() const {
  return Facts().created;
}

boost::posix_time::ptime File::Modified() const {
  struct stat st;
  if (::lstat(NativePath(path_).c_str(), &st) != 0) ThrowSystemError("stat", path_, errno);
  return ToPtime(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
}

// ---------------------------------------------------------------------------
// Dir

Dir::Dir(const ustring& path) : path_(NormalisePath(path)) {}

Dir::Dir(const Dir& parent, const ustring& name, bool resolve) {
  const ustring joined = Join(parent.FullPath(), name);
  if (resolve) {
    path_ = joined;
    while (path_.size() > 1 && path_.back() == kPathSeparator) path_.pop_back();
  } else {
    path_ = NormalisePath(joined);
  }
}

ustring Dir::GetName() const {
  return LastComponent(path_);
}

Dir Dir::GetParent() const {
  return Dir(ParentOf(path_));
}

bool Dir::Exists() const {
  return TypeAt(path_, true) == S_IFDIR;
}

bool Dir::IsRealFolder() const {
  return TypeAt(path_, false) == S_IFDIR;
}

void Dir::Create() const {
  std::error_code ec;
  fs::create_directories(fs::path(NativePath(path_)), ec);
  if (ec) ThrowSystemError("create folder", path_, ec.value());
  if (!Exists()) ThrowSystemError("create folder", path_, ENOTDIR);
}

void Dir::Delete() const {
  const std::string native = NativePath(path_);
  struct stat st;
  if (::lstat(native.c_str(), &st) != 0) ThrowSystemError("delete folder", path_, errno);
  FirstFailure failure;
  if (S_ISLNK(st.st_mode)) {
    // A link in place of the folder is removed as a link, never followed.
    RemoveName(AT_FDCWD, native.c_str(), path_, 0, failure);
  } else if (!S_ISDIR(st.st_mode)) {
    ThrowSystemError("delete folder", path_, ENOTDIR);
  } else if (const int fd = OpenFolderAt(AT_FDCWD, native.c_str(), path_); fd >= 0) {
    RemoveContents(fd, path_, failure);
    RemoveName(AT_FDCWD, native.c_str(), path_, AT_REMOVEDIR, failure);
  } else if (errno == ELOOP) {
    RemoveName(AT_FDCWD, native.c_str(), path_, 0, failure);  // swapped for a link since the lstat
  } else {
    failure.Note("delete folder", path_, errno);
  }
  failure.ThrowIfAny();
}

// ---------------------------------------------------------------------------
// The folder walk behind RecursiveFileIterator: a stack of open folder
// streams, the top one being read. Each level is opened relative to its
// parent with O_NOFOLLOW, so links are never entered and loops cannot arise.

namespace {

class PosixWalk final : public detail::FolderWalk {
 public:
  using FolderWalk::FolderWalk;

  bool Start(const Dir& top) override {
    const int fd = OpenFolderAt(AT_FDCWD, NativePath(top.FullPath()).c_str(), top.FullPath());
    if (fd < 0) {
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return false;
      ThrowSystemError("list folder", top.FullPath(), errno);
    }
    DirStream stream = StreamOf(fd);
    if (!stream) ThrowSystemError("list folder", top.FullPath(), errno);
    levels_.push_back(Level{std::move(stream), top});
    return true;
  }

  bool Next() override {
    while (!levels_.empty()) {
      DIR* dir = levels_.back().dir.get();
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        const int e = errno;
        if (e != 0 && levels_.size() == 1) {
          const ustring path = levels_.back().folder.FullPath();
          levels_.clear();
          ThrowSystemError("list folder", path, e);
        }
        levels_.pop_back();
        continue;
      }
      if (Cancelled()) {
        levels_.clear();
        return false;
      }
      const mode_t type = IsDotOrDotDot(entry->d_name) ? 0 : EntryType(::dirfd(dir), entry);
      ustring name;
      if ((type != S_IFREG && type != S_IFDIR) || !UTF16Name(entry->d_name, name)) continue;
      const Dir& folder = levels_.back().folder;
      if (type == S_IFREG) {
        if (!Wanted(name)) continue;
        current_ = File(folder, name);
        currentName_ = entry->d_name;
        return true;
      }
      Dir child(folder, name, true);
      const int fd = OpenFolderAt(::dirfd(dir), entry->d_name, child.FullPath());
      if (fd < 0) continue;
      if (DirStream stream = StreamOf(fd)) levels_.push_back(Level{std::move(stream), std::move(child)});
    }
    return false;
  }

  bool Done() const override { return levels_.empty(); }
  // Looked up in the open folder: no path is resolved again.
  FileFacts CurrentFacts() const override {
    return FactsAt(::dirfd(levels_.back().dir.get()), currentName_.c_str(), current_.FullPath());
  }

 private:
  struct Level {
    DirStream dir;
    Dir folder;
  };
  std::vector<Level> levels_;
  std::string currentName_;  // current_'s name as the system spells it
};

}  // namespace

}  // namespace filesupport

std::vector<ustring> detail::SubfolderNames(const ustring& folder, const boost::function<bool()>& cancel) {
  const int fd = filesupport::OpenFolderAt(AT_FDCWD, NativePath(folder).c_str(), folder, true);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    ThrowSystemError("list folder", folder, errno);
  }
  const filesupport::DirStream dir = filesupport::StreamOf(fd);
  if (!dir) ThrowSystemError("list folder", folder, errno);
  std::vector<ustring> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) ThrowSystemError("list folder", folder, errno);
      return names;
    }
    if (cancel && cancel()) return names;
    ustring name;
    // A link to a folder is not a sub-folder of this one.
    if (!filesupport::IsDotOrDotDot(entry->d_name) &&
        filesupport::EntryType(::dirfd(dir.get()), entry) == S_IFDIR &&
        filesupport::UTF16Name(entry->d_name, name))
      names.push_back(std::move(name));
  }
}

boost::shared_ptr<detail::FolderWalk> detail::NewFolderWalk(const boost::function<bool()>& cancel,
                                                            const ustring& pattern) {
  return boost::make_shared<filesupport::PosixWalk>(cancel, pattern);
}

// ---------------------------------------------------------------------------
// FileUtils

namespace utility {

using detail::NativePath;
using detail::ThrowSystemError;

bool FileUtils::EnsureDirectoryExists(const ustring& path) {
  try {
    const std::string native = NativePath(path);
    std::error_code ec;
    fs::create_directories(fs::path(native), ec);
    struct stat st;
    return ::stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  } catch (const std::exception&) {
    return false;
  }
}

ustring FileUtils::GetVolumePath(const ustring& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(fs::path(NativePath(path))), ec);
  if (ec) ThrowSystemError("volume of", path, ec.value());
  // Start at the nearest folder that exists, then climb while the device
  // stays the same: the last folder on this device is the mount point.
  struct stat st;
  while (::stat(p.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) ThrowSystemError("volume of", path, errno);
    if (p == p.root_path()) ThrowSystemError("volume of", path, errno);
    p = p.parent_path();
  }
  const dev_t device = st.st_dev;
  while (p != p.root_path()) {
    const fs::path parent = p.parent_path();
    struct stat parentSt;
    if (::stat(parent.c_str(), &parentSt) != 0 || parentSt.st_dev != device) break;
    p = parent;
  }
  return UTF8to16(p.string());
}

std::uint64_t FileUtils::GetVolumeFreeSpace(const ustring& path) {
  if (const int e = detail::InjectedError(control::Operation::kFreeSpace, path))
    ThrowSystemError("free space of", path, e);
  if (const std::optional<std::uint64_t> bytes = detail::FreeSpaceOverride(path)) return *bytes;
  struct statvfs vfs;
  if (::statvfs(NativePath(path).c_str(), &vfs) != 0) ThrowSystemError("free space of", path, errno);
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

ustring FileUtils::ReplaceIllegalFileNameCharacters(const ustring& name, char16_t replacement) {
  static const ustring kIllegal = u"<>:\"/\\|?*";
  ustring out = name;
  for (char16_t& c : out) {
    if (c < 0x20 || kIllegal.find(c) != ustring::npos) c = replacement;
  }
  return out;
}

void FileUtils::UpdateFileModifiedTime(const ustring& path) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  // A link in the file's place gets the new time itself: its target, maybe
  // outside the caller's folder, is never touched.
  if (::utimensat(AT_FDCWD, NativePath(path).c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    ThrowSystemError("set modification time of", path, errno);
  }
}

}  // namespace utility
}  // namespace plinth
