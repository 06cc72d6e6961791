/*
 * Keeps small named attributes on files as alternate data streams addressed as path:name. It also
 * tells whether a folder's volume supports named streams and whether a file is marked not to be
 * content-indexed.
 */
#include "support/file_attributes.h"

#include <windows.h>

#include <boost/locale/encoding_utf.hpp>

namespace rktest {

namespace {

std::wstring Wide(const std::string& utf8) {
  return boost::locale::conv::utf_to_utf<wchar_t>(utf8);
}

std::wstring StreamOf(const std::string& path, const char* name) {
  return Wide(path) + L":" + Wide(name);
}

}  // namespace

bool AttributesSupported(const std::string& folder) {
  std::wstring root = Wide(folder);
  // back() is read without a check, so folder must not be empty.
  if (root.back() != L'\\') root += L'\\';
  wchar_t volume[MAX_PATH + 1] = {};
  DWORD flags = 0;
  return ::GetVolumePathNameW(root.c_str(), volume, MAX_PATH + 1) &&
         ::GetVolumeInformationW(volume, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
         (flags & FILE_NAMED_STREAMS) != 0;
}

std::string GetAttribute(const std::string& path, const char* name) {
  const HANDLE h = ::CreateFileW(StreamOf(path, name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
  // A missing stream reads as empty, so an absent attribute and an empty one look the same.
  if (h == INVALID_HANDLE_VALUE) return std::string();
  // At most 64 bytes are read, so a longer value comes back cut to that length.
  char value[64];
  DWORD n = 0;
  const bool ok = ::ReadFile(h, value, sizeof value, &n, nullptr);
  ::CloseHandle(h);
  return ok ? std::string(value, n) : std::string();
}

bool SetAttribute(const std::string& path, const char* name, const std::string& value) {
  // CREATE_ALWAYS replaces any earlier value, and share mode 0 keeps other handles out while the
  // value is written.
  const HANDLE h =
      ::CreateFileW(StreamOf(path, name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD n = 0;
  // A short write counts as failure.
  const bool ok =
      ::WriteFile(h, value.data(), static_cast<DWORD>(value.size()), &n, nullptr) && n == value.size();
  ::CloseHandle(h);
  return ok;
}

bool RemoveAttribute(const std::string& path, const char* name) {
  // Deleting path:name removes only that stream and leaves the file in place.
  return ::DeleteFileW(StreamOf(path, name).c_str()) != 0;
}

bool MarkedNotIndexed(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(Wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_NOT_CONTENT_INDEXED) != 0;
}

}  // namespace rktest
