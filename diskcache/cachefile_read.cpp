// Reading an item's payload back from its cache file.
//
// Runs on the thread that checks the item out, usually while that thread
// holds the cache lock (so the item cannot change while its data arrives);
// it takes no lock for the read itself. A failed read deletes the cache
// file: a file that cannot be read back is worth nothing.
//
// A file with a checksum attribute (cachefile.h) is hashed as it arrives,
// the rest of it after the item's Read too, and a different hash fails the
// read like any other read error.
#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "diskcache/cachefile.h"
#include "diskcache/layout.h"
#include "diskcache/pacing.h"
#include "frame/globals.h"
#include "frame/profile.h"
#include "frame/trace.h"
#include "plinth/files.h"
#include "plinth/streams.h"
#include "rkcache/errors.h"
#include "rkcache/lifecycle.h"
#include "rkcache/sortdir.h"
#include "rkcache/stuff.h"

namespace {

constexpr std::uint32_t kReadBufferBytes = 2097152;  // one buffered stream of 2 MiB per read
constexpr std::uint32_t kReadBufferAlignment = 4096;
// The hash takes what a read brought in at most this many bytes at a time
// (one system read's worth), while they are still in the processor's cache.
constexpr std::uint32_t kHashStepBytes = 2097152;
// What is left after the item's Read (the padding, at least) is read in
// blocks of this size, large enough to skip the buffered stream's copy.
constexpr std::uint32_t kRestBlockBytes = 262144;

struct HashStateFree {
  void operator()(XXH3_state_t* state) const { XXH3_freeState(state); }
};

// Passes reads through to `source` and hashes every byte they return.
class HashingByteStream : public plinth::filesupport::IByteStream {
 public:
  HashingByteStream(plinth::filesupport::IByteStream& source, XXH3_state_t* state)
      : source_(source), state_(state) {}
  unsigned char Read() override {
    unsigned char byte = 0;
    if (ReadBlock(&byte, 1) != 1)
      throw plinth::filesupport::io_error(plinth::ustring(), 0, "read past the end of a cache file");
    return byte;
  }
  std::uint32_t ReadBlock(void* data, std::uint32_t size) override {
    auto* out = static_cast<unsigned char*>(data);
    std::uint32_t got = 0;
    while (got < size) {
      const std::uint32_t step = std::min(size - got, kHashStepBytes);
      const std::uint32_t n = source_.ReadBlock(out + got, step);
      RKp_ChecksumUpdate(state_, out + got, n);
      got += n;
      if (n < step) break;  // the end of the file
    }
    return got;
  }

 private:
  plinth::filesupport::IByteStream& source_;
  XXH3_state_t* state_;
};

}  // namespace

void RK_Stuff::PrepAndRead() {
  RK_PROFILE_SCOPE(RKp_Profile_StuffPrepAndRead);

  // The file object is shared: a copy of the link keeps it alive even if
  // another thread deletes the item's cache file meanwhile.
  boost::shared_ptr<plinth::filesupport::File> file;
  {
    RK_ScCacheLock lock;
    file = diskCacheFile;
  }
  // A subclass may claim to be on disk without holding a file: there is
  // nothing to read then, and the item simply stays out of memory.
  if (!file) return;

  const boost::posix_time::ptime start = RK_Now();
  int code = 0;
  try {
    // Below a link the path names what is not the cache's: neither touched
    // nor read as this item's data.
    if (!RKp_IsRealCacheFolder(file->GetParent(), RKp_kMachineFolderDepth + 1))
      throw static_cast<int>(RK_ModuleErrorDiskCacheFolder);
    // A check-out is waiting for this data: background writes give way.
    RK_DeprioritizeBackgroundWrites();
    RK_TRACE("RK_Stuff", 10, "RK_Stuff::PrepAndRead", "pre-timestamp");
    // The modification time records the use, so the disk cache's own
    // housekeeping sees the file as recent; failing to touch it is harmless.
    try {
      plinth::utility::FileUtils::UpdateFileModifiedTime(file->FullPath());
    } catch (...) {
    }
    RK_TRACE("RK_Stuff", 10, "RK_Stuff::PrepAndRead", "post-timestamp");

    plinth::filesupport::IPlatformByteStream raw(*file, plinth::filesupport::kStreamRead);
    std::string stored;
    std::unique_ptr<XXH3_state_t, HashStateFree> hash;
    if (raw.GetAttribute(RKp_kChecksumAttribute, stored)) {
      hash.reset(XXH3_createState());
      if (!hash) throw std::bad_alloc();
      XXH3_64bits_reset(hash.get());
    }
    HashingByteStream hashing(raw, hash.get());
    plinth::filesupport::IByteStream* source = &raw;  // a file without a checksum is read as it always was
    if (hash) source = &hashing;
    plinth::filesupport::IBufferedByteStream buffered(*source, kReadBufferBytes, kReadBufferAlignment);
    Read(buffered);
    if (hash) {
      // The hash covers the whole file: what the item left unread counts too.
      std::vector<unsigned char> rest(kRestBlockBytes);
      while (buffered.ReadBlock(rest.data(), kRestBlockBytes) != 0) {
      }
      XXH64_canonical_t sum;
      XXH64_canonicalFromHash(&sum, XXH3_64bits_digest(hash.get()));
      if (stored.size() != sizeof sum || std::memcmp(stored.data(), &sum, sizeof sum) != 0) {
        // The item has taken in what it read: it must let go of it, so
        // that the check-out finds the item out of memory (a miss).
        FreeMemory();
        throw plinth::filesupport::io_error(file->FullPath(), 0,
                                            "cache file content does not match its checksum");
      }
    }

    if (const boost::shared_ptr<RK_SortDir> dir = RK_GlobalSortDir()) dir->changeCount.fetch_add(1);

    const std::uint32_t bytes = GetSizeInBytes();
    const double seconds = (RK_Now() - start).total_milliseconds() / 1000.0;
    RKp_OfferDiskSpeedSample(false, bytes, seconds);
  } catch (int thrown) {
    code = thrown;
  } catch (const std::exception& e) {
    code = HK_TranslateAndReportException(e);
  }
  if (code != 0) {
    DeleteDiskCacheFile();
    throw code;
  }
}
