// The disk cache scan: turning cache files found in the folder into on-disk
// items. Until it is built, a scan finds nothing and a file is left as it is.
#include "rkcache/sortdir.h"

void RK_SortDir::ScanDiskCacheDir() {}

void RK_ScanOneDiskCacheFile(plinth::filesupport::File&) {}
