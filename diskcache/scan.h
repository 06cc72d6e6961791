// The disk cache scan (internal).
#pragma once

#include <atomic>
#include <cstdint>

#include "plinth/files.h"

// File systems keep coarser times than the clock (the kernel's tick, or
// whole seconds): a file created just after a scan began may carry a time
// just before it, and would never be entered. So a scan looks again at
// files created up to this many milliseconds before the previous scan
// began; one that is entered already is found and left as it is.
extern std::atomic<std::int64_t> RK_G_fileTimeSlackMs;

// Set when an item let go of its cache file without deleting it: the next
// scan looks at every file, as the first scan of a process does, so that
// the file returns as an on-disk item.
extern std::atomic<bool> RK_G_rescanAll;

// RK_ScanOneDiskCacheFile.
void RKp_ScanOneDiskCacheFile(const plinth::filesupport::File& file);
