/*
 * Windows versions of the tests' system helpers: symbolic links and junctions, a Wine check,
 * closing a C runtime descriptor, and turning / into \. Every path goes through Native and then to
 * UTF-16 before it reaches the Windows API. File size limits are not offered here: LimitFileSize
 * answers false and UnlimitFileSize does nothing.
 */
#include "support/system.h"

#include <io.h>
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <boost/locale/encoding_utf.hpp>
#include <cstddef>
#include <vector>

namespace rktest {

const bool kWindows = true;

namespace {

std::wstring Wide(const std::string& utf8) {
  return boost::locale::conv::utf_to_utf<wchar_t>(Native(utf8));
}

bool IsLink(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(Wide(path).c_str());
  // Any reparse point passes, so both symbolic links and junctions count.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// The mount-point reparse buffer (ntifs.h's REPARSE_DATA_BUFFER, which the
// user-mode headers do not declare).
struct MountPointBuffer {
  DWORD tag;
  WORD dataLength;
  WORD reserved;
  WORD substituteOffset;
  WORD substituteLength;
  WORD printOffset;
  WORD printLength;
  wchar_t path[1];
};

}  // namespace

bool MakeSymbolicLink(const std::string& target, const std::string& at, bool folder) {
  const DWORD flags =
      (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  // Checked afterwards: Wine 8 reports success and makes nothing.
  return ::CreateSymbolicLinkW(Wide(at).c_str(), Wide(target).c_str(), flags) != 0 && IsLink(at);
}

bool MakeJunction(const std::string& target, const std::string& at) {
  const std::wstring link = Wide(at);
  // The junction must first exist as an empty folder, and the reparse data is then set on it. The
  // folder is removed again if a later step fails.
  if (!::CreateDirectoryW(link.c_str(), nullptr)) return false;
  const std::wstring substitute = L"\\??\\" + Wide(target);
  const std::wstring print = Wide(target);
  // The two names are stored one after the other, each followed by a null.
  const std::size_t pathBytes = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
  // The vector is filled with zeros, which supplies both nulls and the reserved field.
  std::vector<char> raw(offsetof(MountPointBuffer, path) + pathBytes);
  auto* buffer = reinterpret_cast<MountPointBuffer*>(raw.data());
  buffer->tag = IO_REPARSE_TAG_MOUNT_POINT;
  // For example, a target of C:\t gives an 8-character substitute and a 4-character print name.
  // pathBytes is then (8+1+4+1)×2 = 28, raw is 16+28 = 44 bytes, and dataLength is 36.
  buffer->dataLength = static_cast<WORD>(raw.size() - 8);  // everything after the 8-byte header
  buffer->substituteOffset = 0;
  buffer->substituteLength = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  // Offsets count from the start of path, so the print name begins after the substitute and its
  // null.
  buffer->printOffset = static_cast<WORD>((substitute.size() + 1) * sizeof(wchar_t));
  buffer->printLength = static_cast<WORD>(print.size() * sizeof(wchar_t));
  std::copy(substitute.begin(), substitute.end(), buffer->path);
  std::copy(print.begin(), print.end(), buffer->path + substitute.size() + 1);
  // FILE_FLAG_BACKUP_SEMANTICS is needed to open a folder, and FILE_FLAG_OPEN_REPARSE_POINT opens
  // the folder itself.
  const HANDLE h = ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  DWORD returned = 0;
  const bool ok = h != INVALID_HANDLE_VALUE &&
                  ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, raw.data(), static_cast<DWORD>(raw.size()),
                                    nullptr, 0, &returned, nullptr);
  if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  if (!ok) ::RemoveDirectoryW(link.c_str());
  return ok;
}

bool LimitFileSize(unsigned long long) {
  return false;
}

void UnlimitFileSize() {}

bool UnderWine() {
  // Wine's ntdll exports its version; Windows' does not.
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

void CloseDescriptor(int fd) {
  ::_close(fd);
}

std::string Native(std::string path) {
  // Only the separators change; the rest of the path is left as given.
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

}  // namespace rktest
