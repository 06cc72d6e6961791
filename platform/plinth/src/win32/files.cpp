// Files and folders over the Win32 wide-character calls. Paths are full DOS
// paths with "\" separators at the interface and their \\?\ form at every
// call (win32_util.h), so names past MAX_PATH work.
//
// Reparse points (symbolic links and junctions) are links: queries describe
// them, never their targets, and the folder walks (Dir::Delete,
// RecursiveFileIterator) never enter one. Each folder a walk enters is held
// open, checked not to be a reparse point, without FILE_SHARE_DELETE: it
// cannot be renamed or swapped for a link while it is listed, so nothing
// outside the starting folder is listed or removed.
#include "plinth/files.h"

#include <algorithm>
#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_duration.hpp>
#include <boost/make_shared.hpp>
#include <cerrno>
#include <cwctype>
#include <memory>

#include "faults.h"
#include "folder_walk.h"
#include "plinth/text.h"
#include "win32_util.h"

namespace plinth {

namespace filesupport {

namespace {

using control::Operation;
using detail::InjectedError;
using detail::LookAt;
using detail::NameInfo;
using detail::SystemPath;
using detail::ThrowSystemError;
using detail::ThrowWin32Error;

bool IsSeparator(char16_t c) {
  return c == u'\\' || c == u'/';
}

// The length of the root of a full path: "C:\" (3), "\\server\share\"
// (up to the separator after the share), or 0 for anything else.
std::size_t RootLength(const ustring& p) {
  if (p.size() >= 3 && p[1] == u':' && p[2] == u'\\') return 3;
  if (p.size() >= 2 && p[0] == u'\\' && p[1] == u'\\') {
    const auto server = p.find(u'\\', 2);
    if (server == ustring::npos) return p.size();
    const auto share = p.find(u'\\', server + 1);
    return share == ustring::npos ? p.size() : share + 1;
  }
  return 0;
}

// Full, with "\" separators, no "." or "..", no \\?\ prefix and no trailing
// separator (except a drive's root).
ustring NormalisePath(const ustring& path) {
  if (path.empty()) return path;
  std::wstring in(path.begin(), path.end());
  std::replace(in.begin(), in.end(), L'/', L'\\');
  if (in.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    in = L"\\\\" + in.substr(8);
  } else if (in.rfind(L"\\\\?\\", 0) == 0) {
    in = in.substr(4);
  }
  std::wstring full(std::max<std::size_t>(in.size() + MAX_PATH, 512), L'\0');
  for (;;) {
    const DWORD n = ::GetFullPathNameW(in.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) throw std::invalid_argument("not a valid path: " + detail::PathForMessage(path));
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n + 1);
  }
  ustring out(full.begin(), full.end());
  while (out.size() > RootLength(out) && out.size() > 1 && out.back() == u'\\') out.pop_back();
  return out;
}

ustring LastComponent(const ustring& path) {
  if (path.size() <= RootLength(path)) return ustring();
  const auto slash = path.find_last_of(kPathSeparator);
  return slash == ustring::npos ? path : path.substr(slash + 1);
}

ustring ParentOf(const ustring& path) {
  const std::size_t root = RootLength(path);
  if (path.size() <= root) return ustring();
  const auto slash = path.find_last_of(kPathSeparator);
  if (slash == ustring::npos) return ustring();
  if (slash + 1 <= root) return path.substr(0, root);
  return path.substr(0, slash);
}

ustring Join(const ustring& folder, const ustring& name) {
  if (!folder.empty() && IsSeparator(folder.back())) return folder + name;
  return folder + kPathSeparator + name;
}

boost::posix_time::ptime ToPtime(const FILETIME& t) {
  static const boost::posix_time::ptime kEpoch(boost::gregorian::date(1601, 1, 1));
  const std::uint64_t ticks = (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  return kEpoch + boost::posix_time::microseconds(static_cast<std::int64_t>(ticks / 10));
}

FileFacts FactsOf(const FILETIME& created, const FILETIME& modified, DWORD sizeHigh, DWORD sizeLow) {
  FileFacts facts;
  facts.created = ToPtime(created);
  facts.modified = ToPtime(modified);
  facts.size = (static_cast<std::uint64_t>(sizeHigh) << 32) | sizeLow;
  return facts;
}

bool IsDotOrDotDot(const wchar_t* name) {
  return (name[0] == L'.' && name[1] == L'\0') || (name[0] == L'.' && name[1] == L'.' && name[2] == L'\0');
}

struct HandleCloser {
  void operator()(HANDLE h) const { ::CloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

struct FindCloser {
  void operator()(HANDLE h) const { ::FindClose(h); }
};
using FindHandle = std::unique_ptr<void, FindCloser>;

// Opens the folder at path to hold it while it is listed: a reparse point
// in its place is refused (ELOOP), and without FILE_SHARE_DELETE nobody can
// rename it or swap it for a link meanwhile. Null with *error set (an errno
// value) on failure.
Handle HoldFolder(const ustring& path, int* error) {
  if (const int e = InjectedError(Operation::kOpenFolder, path)) {
    *error = e;
    return nullptr;
  }
  const HANDLE h = ::CreateFileW(SystemPath(path).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = ::GetLastError();
    *error = e == ERROR_DIRECTORY ? ENOTDIR : detail::ErrnoFromWin32(e);
    return nullptr;
  }
  Handle held(h);
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
    *error = detail::ErrnoFromWin32(::GetLastError());
    return nullptr;
  }
  if ((basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    *error = ELOOP;
    return nullptr;
  }
  if ((basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    *error = ENOTDIR;
    return nullptr;
  }
  return held;
}

// Starts listing a held folder; null with *error set when it cannot be read.
FindHandle FindFirst(const ustring& folder, WIN32_FIND_DATAW& data, int* error) {
  const std::wstring pattern = SystemPath(Join(folder, u"*"));
  const HANDLE h = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                      FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) {
    *error = detail::ErrnoFromWin32(::GetLastError());
    return nullptr;
  }
  return FindHandle(h);
}

ustring NameOf(const WIN32_FIND_DATAW& data) {
  return ustring(data.cFileName, data.cFileName + std::wcslen(data.cFileName));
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

// Removes one name as itself: a folder or a folder-like reparse point with
// RemoveDirectoryW, anything else with DeleteFileW (a read-only file loses
// the attribute first, as unlink ignores a file's own permission bits).
void RemoveName(const ustring& path, DWORD attributes, FirstFailure& failure) {
  if (const int e = InjectedError(Operation::kDelete, path)) {
    failure.Note("delete", path, e);
    return;
  }
  const std::wstring system = SystemPath(path);
  const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  BOOL ok = folder ? ::RemoveDirectoryW(system.c_str()) : ::DeleteFileW(system.c_str());
  if (!ok && !folder && ::GetLastError() == ERROR_ACCESS_DENIED &&
      (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
      ::SetFileAttributesW(system.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
    ok = ::DeleteFileW(system.c_str());
  }
  if (!ok) {
    const DWORD e = ::GetLastError();
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND)
      failure.Note("delete", path, detail::ErrnoFromWin32(e));
  }
}

// Removes everything inside the held folder at path.
void RemoveContents(const ustring& path, FirstFailure& failure) {
  WIN32_FIND_DATAW data;
  int error = 0;
  const FindHandle find = FindFirst(path, data, &error);
  if (!find) {
    if (error != ENOENT) failure.Note("list folder", path, error);
    return;
  }
  do {
    if (IsDotOrDotDot(data.cFileName)) continue;
    const ustring child = Join(path, NameOf(data));
    const bool link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (link || (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      RemoveName(child, data.dwFileAttributes, failure);
      continue;
    }
    int childError = 0;
    if (Handle held = HoldFolder(child, &childError)) {
      RemoveContents(child, failure);
      held.reset();
      RemoveName(child, data.dwFileAttributes, failure);
    } else if (childError == ELOOP) {
      RemoveName(child, LookAt(child).attributes, failure);  // swapped for a link since the listing
    } else if (childError != ENOENT) {
      failure.Note("open folder", child, childError);
    }
  } while (::FindNextFileW(find.get(), &data));
  const DWORD e = ::GetLastError();
  if (e != ERROR_NO_MORE_FILES) failure.Note("list folder", path, detail::ErrnoFromWin32(e));
}

// Creates one folder; true when it exists as a folder afterwards.
bool MakeFolder(const ustring& path) {
  if (::CreateDirectoryW(SystemPath(path).c_str(), nullptr)) return true;
  return ::GetLastError() == ERROR_ALREADY_EXISTS && LookAt(path).IsFolder();
}

// Creates the folder at the full path and every missing level above it;
// 0 on success, else the errno of the first failure.
int MakeFolders(const ustring& path) {
  if (path.empty()) return ENOENT;
  const NameInfo info = LookAt(path);
  if (info.exists) return info.IsFolder() ? 0 : ENOTDIR;
  const ustring parent = ParentOf(path);
  if (!parent.empty() && parent != path) {
    if (const int e = MakeFolders(parent)) return e;
  }
  if (MakeFolder(path)) return 0;
  const DWORD e = ::GetLastError();
  return e == ERROR_ALREADY_EXISTS ? ENOTDIR : detail::ErrnoFromWin32(e);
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
  return !path_.empty() && LookAt(path_).IsRegularFile();
}

bool File::IsLink() const {
  return !path_.empty() && LookAt(path_).IsLink();
}

void File::Create(bool exclusive) const {
  if (const int e = InjectedError(Operation::kCreate, path_)) ThrowSystemError("create", path_, e);
  // Not exclusive: an existing file is emptied, so the result is always an
  // empty file; a link in its place is refused, not emptied through.
  if (!exclusive && LookAt(path_).IsLink()) ThrowSystemError("create", path_, ELOOP);
  const HANDLE h = ::CreateFileW(
      SystemPath(path_).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
      exclusive ? CREATE_NEW : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) ThrowWin32Error("create", path_, ::GetLastError());
  ::CloseHandle(h);
}

void File::Delete() const {
  if (const int e = InjectedError(Operation::kDelete, path_)) ThrowSystemError("delete", path_, e);
  if (!::DeleteFileW(SystemPath(path_).c_str())) ThrowWin32Error("delete", path_, ::GetLastError());
}

void File::Rename(const ustring& newName) {
  if (newName.empty() || newName.find_first_of(u"\\/") != ustring::npos || newName == u"." ||
      newName == u"..") {
    throw io_error(path_, EINVAL, "rename '" + detail::PathForMessage(path_) + "': invalid new name");
  }
  const ustring target = Join(ParentOf(path_), newName);
  // Never replace an existing file (no MOVEFILE_REPLACE_EXISTING): two
  // writers of one name must not silently overwrite each other's result.
  if (const int e = InjectedError(Operation::kRename, path_, &target)) ThrowSystemError("rename", path_, e);
  if (!::MoveFileExW(SystemPath(path_).c_str(), SystemPath(target).c_str(), MOVEFILE_WRITE_THROUGH)) {
    ThrowWin32Error("rename", path_, ::GetLastError());
  }
  path_ = target;
}

FileFacts File::Facts() const {
  // The name's own data: a reparse point is described, not followed.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(SystemPath(path_).c_str(), GetFileExInfoStandard, &data))
    ThrowWin32Error("stat", path_, ::GetLastError());
  return FactsOf(data.ftCreationTime, data.ftLastWriteTime, data.nFileSizeHigh, data.nFileSizeLow);
}

std::uint64_t File::Size(int selector) const {
  if (selector != 0) return 0;
  return Facts().size;
}

boost::posix_time::ptime File::Created() const {
  return Facts().created;
}

boost::posix_time::ptime File::Modified() const {
  return Facts().modified;
}

// ---------------------------------------------------------------------------
// Dir

Dir::Dir(const ustring& path) : path_(NormalisePath(path)) {}

Dir::Dir(const Dir& parent, const ustring& name, bool resolve) {
  const ustring joined = Join(parent.FullPath(), name);
  if (resolve) {
    path_ = joined;
    while (path_.size() > RootLength(path_) && path_.size() > 1 && IsSeparator(path_.back()))
      path_.pop_back();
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
  return !path_.empty() && LookAt(path_).IsFolder();
}

bool Dir::IsRealFolder() const {
  if (path_.empty()) return false;
  const detail::NameInfo info = LookAt(path_);
  return info.IsFolder() && !info.IsLink();
}

void Dir::Create() const {
  if (const int e = MakeFolders(path_)) ThrowSystemError("create folder", path_, e);
}

void Dir::Delete() const {
  const NameInfo info = LookAt(path_);
  if (!info.exists) ThrowWin32Error("delete folder", path_, ::GetLastError());
  FirstFailure failure;
  int error = 0;
  if (info.IsLink()) {
    // A link or junction in place of the folder is removed as itself.
    RemoveName(path_, info.attributes, failure);
  } else if (!info.IsFolder()) {
    ThrowSystemError("delete folder", path_, ENOTDIR);
  } else if (Handle held = HoldFolder(path_, &error)) {
    RemoveContents(path_, failure);
    held.reset();
    RemoveName(path_, info.attributes, failure);
  } else if (error == ELOOP) {
    RemoveName(path_, LookAt(path_).attributes, failure);  // swapped for a link since the look
  } else {
    failure.Note("delete folder", path_, error);
  }
  failure.ThrowIfAny();
}

// ---------------------------------------------------------------------------
// The folder walk behind RecursiveFileIterator: a stack of held folders with
// their listings, the top one being read.

namespace {

class Win32Walk final : public detail::FolderWalk {
 public:
  using FolderWalk::FolderWalk;

  bool Start(const Dir& top) override {
    int error = 0;
    if (!Enter(top, &error)) {
      if (error == ENOENT || error == ENOTDIR || error == ELOOP) return false;
      ThrowSystemError("list folder", top.FullPath(), error);
    }
    return true;
  }

  bool Next() override {
    while (!levels_.empty()) {
      Level& level = levels_.back();
      if (level.fresh) {
        level.fresh = false;
      } else if (!::FindNextFileW(level.find.get(), &level.data)) {
        const DWORD e = ::GetLastError();
        if (e != ERROR_NO_MORE_FILES && levels_.size() == 1) {
          const ustring path = level.folder.FullPath();
          levels_.clear();
          ThrowWin32Error("list folder", path, e);
        }
        levels_.pop_back();
        continue;
      }
      if (Cancelled()) {
        levels_.clear();
        return false;
      }
      const WIN32_FIND_DATAW& data = level.data;
      if (IsDotOrDotDot(data.cFileName) || (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        continue;
      const ustring name = NameOf(data);
      if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        if (!Wanted(name)) continue;
        current_ = File(level.folder, name);
        facts_ = FactsOf(data.ftCreationTime, data.ftLastWriteTime, data.nFileSizeHigh, data.nFileSizeLow);
        return true;
      }
      int error = 0;
      Enter(Dir(level.folder, name, true), &error);  // `level` may move here
    }
    return false;
  }

  bool Done() const override { return levels_.empty(); }
  // The listing's own record of the file: no path is resolved again.
  FileFacts CurrentFacts() const override { return facts_; }

 private:
  struct Level {
    Handle held;
    FindHandle find;
    Dir folder;
    WIN32_FIND_DATAW data;
    bool fresh = true;  // data holds the first entry, not yet looked at
  };

  bool Enter(const Dir& folder, int* error) {
    Handle held = HoldFolder(folder.FullPath(), error);
    if (!held) return false;
    auto level = std::make_unique<Level>();
    level->find = FindFirst(folder.FullPath(), level->data, error);
    if (!level->find) return false;
    level->held = std::move(held);
    level->folder = folder;
    levels_.push_back(std::move(*level));
    return true;
  }

  std::vector<Level> levels_;
  FileFacts facts_;
};

}  // namespace

}  // namespace filesupport

std::vector<ustring> detail::SubfolderNames(const ustring& folder, const boost::function<bool()>& cancel) {
  if (const int e = InjectedError(control::Operation::kOpenFolder, folder))
    ThrowSystemError("list folder", folder, e);
  WIN32_FIND_DATAW data;
  int error = 0;
  const filesupport::FindHandle find = filesupport::FindFirst(folder, data, &error);
  if (!find) {
    if (error == ENOENT || error == ENOTDIR || error == EINVAL) return {};
    ThrowSystemError("list folder", folder, error);
  }
  std::vector<ustring> names;
  do {
    if (cancel && cancel()) break;
    // A link or junction to a folder is not a sub-folder of this one.
    if (!filesupport::IsDotOrDotDot(data.cFileName) &&
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
      names.push_back(filesupport::NameOf(data));
  } while (::FindNextFileW(find.get(), &data));
  return names;
}

boost::shared_ptr<detail::FolderWalk> detail::NewFolderWalk(const boost::function<bool()>& cancel,
                                                            const ustring& pattern) {
  return boost::make_shared<filesupport::Win32Walk>(cancel, pattern);
}

// ---------------------------------------------------------------------------
// FileUtils

namespace utility {

using detail::SystemPath;
using detail::ThrowSystemError;
using detail::ThrowWin32Error;

bool FileUtils::EnsureDirectoryExists(const ustring& path) {
  try {
    const filesupport::Dir dir(path);
    dir.Create();
    return dir.Exists();
  } catch (const std::exception&) {
    return false;
  }
}

ustring FileUtils::GetVolumePath(const ustring& path) {
  const std::wstring system = SystemPath(filesupport::Dir(path).FullPath());
  std::wstring volume(system.size() + 2, L'\0');
  if (!::GetVolumePathNameW(system.c_str(), volume.data(), static_cast<DWORD>(volume.size())))
    ThrowWin32Error("volume of", path, ::GetLastError());
  volume.resize(std::wcslen(volume.c_str()));
  return filesupport::Dir(ustring(volume.begin(), volume.end())).FullPath();
}

std::uint64_t FileUtils::GetVolumeFreeSpace(const ustring& path) {
  if (const int e = detail::InjectedError(control::Operation::kFreeSpace, path))
    ThrowSystemError("free space of", path, e);
  if (const std::optional<std::uint64_t> bytes = detail::FreeSpaceOverride(path)) return *bytes;
  std::wstring folder = SystemPath(filesupport::Dir(path).FullPath());
  if (folder.back() != L'\\') folder += L'\\';
  ULARGE_INTEGER available{}, total{}, free{};
  if (!::GetDiskFreeSpaceExW(folder.c_str(), &available, &total, &free))
    ThrowWin32Error("free space of", path, ::GetLastError());
  return available.QuadPart;
}

namespace {

// CON, PRN, AUX, NUL, COM1-9, LPT1-9 (any letter case): names Windows takes
// for devices, with or without an extension.
bool IsReservedDeviceName(const ustring& stem) {
  static const char* const kNames[] = {"CON", "PRN", "AUX", "NUL"};
  ustring upper;
  for (const char16_t c : stem) upper += (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
  while (!upper.empty() && upper.back() == u' ') upper.pop_back();
  for (const char* name : kNames) {
    if (upper == AsciiToUTF16(name)) return true;
  }
  return upper.size() == 4 && (upper.compare(0, 3, u"COM") == 0 || upper.compare(0, 3, u"LPT") == 0) &&
         upper[3] >= u'1' && upper[3] <= u'9';
}

}  // namespace

ustring FileUtils::ReplaceIllegalFileNameCharacters(const ustring& name, char16_t replacement) {
  static const ustring kIllegal = u"<>:\"/\\|?*";
  ustring out = name;
  for (char16_t& c : out) {
    if (c < 0x20 || kIllegal.find(c) != ustring::npos) c = replacement;
  }
  // Windows drops trailing dots and spaces from a name.
  for (auto it = out.rbegin(); it != out.rend() && (*it == u'.' || *it == u' '); ++it) *it = replacement;
  // A device name (alone or before an extension) loses its last letter.
  const auto dot = out.find(u'.');
  const ustring stem = out.substr(0, dot);
  if (IsReservedDeviceName(stem)) {
    std::size_t last = stem.size();
    while (last > 0 && stem[last - 1] == u' ') --last;
    out[last - 1] = replacement;
  }
  return out;
}

void FileUtils::UpdateFileModifiedTime(const ustring& path) {
  // A link in the file's place gets the new time itself: its target, maybe
  // outside the caller's folder, is never touched.
  const HANDLE h = ::CreateFileW(
      SystemPath(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) ThrowWin32Error("set modification time of", path, ::GetLastError());
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  const BOOL ok = ::SetFileTime(h, nullptr, nullptr, &now);
  const DWORD e = ok ? 0 : ::GetLastError();
  ::CloseHandle(h);
  if (!ok) ThrowWin32Error("set modification time of", path, e);
}

}  // namespace utility
}  // namespace plinth
