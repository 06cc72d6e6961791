// A file's named attributes, as the platform keeps its checksum: extended
// attributes on POSIX, alternate data streams ("file:name") on Windows.
#pragma once

#include <string>

namespace rktest {

// Whether the volume holding folder keeps such attributes.
bool AttributesSupported(const std::string& folder);
// The value of the attribute; "" when the file has none.
std::string GetAttribute(const std::string& path, const char* name);
bool SetAttribute(const std::string& path, const char* name, const std::string& value);
bool RemoveAttribute(const std::string& path, const char* name);
// Whether the file carries the platform's "not content indexed" mark.
bool MarkedNotIndexed(const std::string& path);

}  // namespace rktest
