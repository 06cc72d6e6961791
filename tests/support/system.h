// What the tests ask of the operating system beyond the platform library:
// links of the system's kinds, a limit on the size of files this process
// writes, and the system's spelling of a path written with "/".
#pragma once

#include <string>

namespace rktest {

// A symbolic link at `at` to `target` (a folder link when folder is true).
// False where links cannot be made (on Windows without the privilege or
// developer mode; under Wine 8, whose CreateSymbolicLinkW is a stub).
bool MakeSymbolicLink(const std::string& target, const std::string& at, bool folder);
// A junction at `at` to the folder `target` (Windows only; false elsewhere,
// and under Wine 8, which cannot set reparse points).
bool MakeJunction(const std::string& target, const std::string& at);

// Limits the size of any file this process writes to `bytes` (writes past it
// are cut short); false where the system has no such limit. Undone by
// UnlimitFileSize.
bool LimitFileSize(unsigned long long bytes);
void UnlimitFileSize();

// Closes a descriptor the platform handed out (native.h's handles).
void CloseDescriptor(int fd);

// path with every "/" turned into the system's separator.
std::string Native(std::string path);

}  // namespace rktest

namespace rktest {

// Whether the tests run on Windows, where a few POSIX-only cases are skipped.
extern const bool kWindows;

// Whether the tests run under Wine (whose limits some cases name).
bool UnderWine();

// Why a test about links is skipped where MakeSymbolicLink fails.
inline constexpr char kNoLinks[] =
    "symbolic links cannot be made here (Wine 8: CreateSymbolicLinkW is a stub that makes nothing)";

}  // namespace rktest
