// cached_image FOLDER: a complete small host of the cache module, keeping
// one computed image in memory and in a disk cache below FOLDER.
//
// First run: the lookup misses, so the image is computed, entered into the
// cache with its compute time, written to the disk cache and its memory
// freed. Second run with the same FOLDER: the lookup finds the first run's
// cache file and reads the image back instead of computing it.
// docs/hosting.md explains the rules behind each step.
#include <rkcache/rkcache.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// The name that ties cache files to this subclass: it is part of every file
// name, and the scan asks the factory registered under it to rebuild items.
constexpr char kMatchName[] = "ExampleImage";
constexpr std::uint32_t kMagic = 0x474D4958;  // "XIMG": the payload's first word

// The host's item: an image of `edge` x `edge` pixels, computed with
// `iterations` steps of a fractal. An object with no pixels is a request
// (or an item rebuilt from its cache file, not yet read back).
class Image : public RK_Stuff {
 public:
  Image(std::uint32_t edge, std::uint32_t iterations) : edge_(edge), iterations_(iterations) {
    // The GUID is the lookup key and starts the cache file's name: it must
    // follow from the inputs (the default, a random GUID, is never found
    // again). Images of one edge share it; the matching virtuals tell them apart.
    SetGuid(plinth::utility::Guid(0x5258414D504C4500u, edge));
  }

  // The factory: rebuilds an empty item from the header bytes of a cache
  // file's name. Throwing tells the scan the file is not usable (it is deleted).
  static boost::intrusive_ptr<RK_Stuff> FromHeader(const RK_HeaderBytes& header) {
    if (header.size() != 8) throw std::invalid_argument("not an ExampleImage header");
    return new Image(Get32(&header[0]), Get32(&header[4]));
  }

  // The costly computation; its time is what makes a disk copy worth having.
  void Compute() {
    std::vector<std::uint32_t> pixels(PixelCount());
    for (std::uint32_t y = 0; y < edge_; ++y) {
      for (std::uint32_t x = 0; x < edge_; ++x) {
        const double re = -2.0 + 2.5 * x / edge_, im = -1.25 + 2.5 * y / edge_;
        double zr = 0, zi = 0;
        std::uint32_t n = 0;
        for (; n < iterations_ && zr * zr + zi * zi < 4.0; ++n) {
          const double t = zr * zr - zi * zi + re;
          zi = 2 * zr * zi + im;
          zr = t;
        }
        pixels[static_cast<std::size_t>(y) * edge_ + x] = n * 0x010203u;
      }
    }
    Adopt(std::move(pixels));
  }

  // Equal in both runs if the disk copy is right. REQUIRES: a check-out.
  std::uint32_t Checksum() const {
    std::uint32_t sum = 0;
    for (std::uint32_t p : pixels_) sum = sum * 31 + p;
    return sum;
  }
  bool WasReadBack() const { return readBack_; }

  // ---- Matching: asked of cached items of the request's GUID, under the
  // cache lock. Identical: the very image asked for.
  bool IdenticalRequest(const RK_Stuff* request) const override {
    const auto* other = dynamic_cast<const Image*>(request);
    return other && other->edge_ == edge_ && other->iterations_ == iterations_;
  }
  // Can satisfy: good enough for it (more iterations only add detail). The
  // base class answers true to both, which would let any item of the GUID
  // stand in for any other.
  bool CanSatisfyRequest(const RK_Stuff* request) const override {
    const auto* other = dynamic_cast<const Image*>(request);
    return other && other->edge_ == edge_ && other->iterations_ >= iterations_;
  }

  // ---- Memory: called under the cache lock, never while checked out.
  // The data's size, in memory or not: it decides whether a disk copy pays off.
  std::uint32_t GetSizeInBytes() override { return static_cast<std::uint32_t>(PixelCount() * 4); }
  bool FreeMemory() override {
    if (!inMemory_.exchange(false)) return false;
    std::vector<std::uint32_t>().swap(pixels_);
    // The cache measures what freeing gained through the host's memory
    // statistic, so the item reports its bytes there, both ways.
    HK_TrackBytes(-static_cast<std::int64_t>(GetSizeInBytes()));
    return true;
  }
  // Atomic: a check-in asks it after letting go of the lock.
  bool IsInMemory() override { return inMemory_.load(); }

  // ---- The disk cache.
  bool CanDiskCache() const override { return true; }
  const char* GetSubclassMatchname() const override { return kMatchName; }
  // What the factory gets back to rebuild the item.
  void GetHeader(RK_HeaderBytes& header) const override {
    header.resize(8);
    Put32(&header[0], edge_);
    Put32(&header[4], iterations_);
  }
  // Runs on a background thread (or the checking-in thread with
  // RK_Checkin_WriteNow), outside the cache lock, holding a read-only
  // check-out: the pixels cannot change or be freed meanwhile.
  void Write(plinth::filesupport::OByteStream& stream) const override {
    unsigned char record[12];
    Put32(record, kMagic);
    Put32(record + 4, edge_);
    Put32(record + 8, iterations_);
    stream.WriteBlock(record, sizeof record);
    stream.WriteBlock(pixels_.data(), static_cast<std::uint32_t>(PixelCount() * 4));
  }
  // Runs on the thread that checks the item out, under the cache lock. The
  // file may hold padding after the payload; anything unexpected throws, and
  // the module then deletes the file and the lookup becomes a miss.
  void Read(plinth::filesupport::IByteStream& stream) override {
    unsigned char record[12];
    stream.ReadExactly(record, sizeof record);
    if (Get32(record) != kMagic || Get32(record + 4) != edge_ || Get32(record + 8) != iterations_)
      throw std::runtime_error("not this image's cache file");
    std::vector<std::uint32_t> pixels(PixelCount());
    stream.ReadExactly(pixels.data(), static_cast<std::uint32_t>(PixelCount() * 4));
    Adopt(std::move(pixels));
    readBack_ = true;
  }
  // IsOnDisk and YourDiskCacheFileWasDeleted keep the base class's answers.

 private:
  // Items are counted; only the last release destroys one.
  ~Image() override { FreeMemory(); }

  std::size_t PixelCount() const { return static_cast<std::size_t>(edge_) * edge_; }
  void Adopt(std::vector<std::uint32_t>&& pixels) {
    pixels_ = std::move(pixels);
    HK_TrackBytes(static_cast<std::int64_t>(GetSizeInBytes()));
    inMemory_.store(true);
  }
  // Cache files are read on other machines too: a fixed byte order.
  static void Put32(unsigned char* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
  }
  static std::uint32_t Get32(const unsigned char* at) {
    return at[0] | at[1] << 8 | at[2] << 16 | static_cast<std::uint32_t>(at[3]) << 24;
  }

  const std::uint32_t edge_, iterations_;
  std::atomic<bool> inMemory_{false};
  std::vector<std::uint32_t> pixels_;
  bool readBack_ = false;
};

std::uint64_t MemoryStat() {
  std::uint64_t bytes = 0;
  HK_GetMemoryStat(HK_MemStatItemBytes, &bytes);
  return bytes;
}

// Writes still queued when the host stops the module are dropped, so a host
// that quits right after computing waits for its item's write. The writer
// links the file before it checks the item in, and memory is freed only from
// items nobody has checked out: the write is over when both hold.
bool WaitUntilOnDisk(Image& image) {
  for (int tries = 0; tries < 1000; ++tries) {
    {
      RK_ScCacheLock lock;  // IsOnDisk reads the item's file link, which writers set under the lock
      if (image.IsOnDisk() && image.GetCheckoutCount() == 0) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int Run(const boost::shared_ptr<RK_Bag>& bag) {
  // A request: an item with no data, built to describe what is wanted.
  boost::intrusive_ptr<Image> request(new Image(512, 500));
  RK_ScCheckout receipt;
  if (receipt.FindAndCheckout(request.get(), RK_Checkout_ReadOnly)) {
    // A hit; an item known only from its cache file was read back during the check-out.
    const auto* image = static_cast<const Image*>(receipt.GetStuff());
    std::printf("cached_image: %s\n", image->WasReadBack() ? "read back from disk" : "found in memory");
    std::printf("cached_image: checksum %08x\n", static_cast<unsigned>(image->Checksum()));
    return 0;  // the receipt checks the item in when it goes
  }

  // A miss: compute, then the request itself becomes the cached item. The
  // compute time decides whether a background disk write is queued.
  const auto start = std::chrono::steady_clock::now();
  request->Compute();
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  const boost::posix_time::time_duration computeTime = boost::posix_time::microseconds(micros.count());
  std::printf("cached_image: computed in %lld ms\n", static_cast<long long>(micros.count() / 1000));
  request->AddToBagAndSortDir(bag, computeTime);

  // Using the item means holding a check-out. Checked in with WriteNow, it
  // is written on this thread before the check-in returns, unless the
  // background write queued on entering is under way already. The cost is
  // what computing the data took (after a writeable check-out it decides
  // whether the new data is worth a disk write).
  receipt.Checkout(request.get(), RK_Checkout_ReadOnly);
  std::printf("cached_image: checksum %08x\n", static_cast<unsigned>(request->Checksum()));
  receipt.Checkin(RK_Checkin_WriteNow, computeTime);
  if (!WaitUntilOnDisk(*request)) {
    std::fprintf(stderr, "cached_image: the image was not written to the disk cache\n");
    return 1;
  }
  std::printf("cached_image: written to the disk cache\n");

  // Memory on demand: a host over its budget asks the bag to free the
  // excess. Items also on disk give up their memory first and stay findable.
  const std::uint64_t before = MemoryStat();
  bag->FreeUpSomeMemory(before / 2);
  std::printf("cached_image: freed %llu bytes of memory; in memory: %s\n",
              static_cast<unsigned long long>(before - MemoryStat()), request->IsInMemory() ? "yes" : "no");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '\0') {
    std::fprintf(stderr, "usage: cached_image FOLDER\n");
    return 2;
  }
  // The module wants an existing folder, as an absolute path without a
  // trailing separator.
  std::error_code ec;
  std::filesystem::path root = std::filesystem::absolute(argv[1], ec).lexically_normal();
  if (!root.has_filename()) root = root.parent_path();
  if (!ec) std::filesystem::create_directories(root, ec);
  if (ec || !std::filesystem::is_directory(root, ec)) {
    std::fprintf(stderr, "cached_image: cannot use the folder %s\n", argv[1]);
    return 1;
  }

  // true: scan the disk cache even while the application is not frontmost
  // (a command-line host never is), once.
  RK_Birth(true);
  int status = 1;
  try {
    // Factories before the disk cache: the scan needs them to rebuild items.
    RK_Stuff::RegisterFactory(kMatchName, &Image::FromHeader);
    const boost::shared_ptr<RK_Bag> bag = RK_GlobalBag();
    // The folder, a 64 MB limit and the host's application version (files
    // of other versions are not used). Reported to the user, then thrown as
    // RK_ModuleErrorDiskCacheFolder, if the folder cannot be used.
    bag->SetDiskCacheInfo(plinth::filesupport::Dir(root.u16string()), 64, RK_AppVersionWithMajor(1));
    bag->EnableDiskCache(true);
    // SetDiskCacheInfo queued a scan; this runs it now (or waits for it), so
    // the cache files of earlier runs are items before the first lookup.
    RK_GlobalSortDir()->ScanDiskCacheDir();
    std::printf("cached_image: %zu item(s) of earlier runs in the disk cache\n", bag->GetStuffCount());
    status = Run(bag);
  } catch (int code) {
    // The module throws plain int codes.
    std::fprintf(stderr, "cached_image: cache error 0x%X\n", static_cast<unsigned>(code));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cached_image: %s\n", e.what());
  }
  // Background work stops before the globals go.
  RK_StopAllAsyncWork();
  RK_Death();
  return status;
}
