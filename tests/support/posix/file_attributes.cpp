/*
 * Reads, sets and removes extended attributes with the xattr calls. Support is probed by setting
 * one on a throwaway file.
 */
#include "support/file_attributes.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

namespace rktest {

bool AttributesSupported(const std::string& folder) {
  const std::string probe = folder + "/.attribute-probe";
  // The probe file is made in the folder itself, so the answer is for that folder's volume. It is
  // removed whether setxattr succeeded or not.
  std::ofstream(probe).put('x');
  const bool ok = ::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
  std::remove(probe.c_str());
  return ok;
}

std::string GetAttribute(const std::string& path, const char* name) {
  char value[64];
  // getxattr fails on a value longer than the 64-byte buffer, and that returns "" just as a
  // missing attribute does.
  const ssize_t n = ::getxattr(path.c_str(), name, value, sizeof value);
  return n < 0 ? std::string() : std::string(value, static_cast<std::size_t>(n));
}

bool SetAttribute(const std::string& path, const char* name, const std::string& value) {
  return ::setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0;
}

bool RemoveAttribute(const std::string& path, const char* name) {
  return ::removexattr(path.c_str(), name) == 0;
}

bool MarkedNotIndexed(const std::string& path) {
  // Any non-empty value of this attribute counts as the mark.
  return !GetAttribute(path, "user.xdg.robots.index").empty();
}

}  // namespace rktest
