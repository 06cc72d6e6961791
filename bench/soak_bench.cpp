// Soak run of the cache with a disk cache: worker threads enter items, look
// them up (reading back from disk when only the file is left), check them in
// with writes, change, discard and free them, keep within a memory budget,
// rescan the folder and now and then purge it, for a chosen time. Every
// item's payload carries its identity and a checksum, so a read-back of
// wrong bytes is caught.
//
// Prints operations per second, hit rate and the bytes items wrote and read
// (the module keeps no traffic counters of its own, so the items count them),
// and the resident memory and the heap in use after warm-up, every minute and
// at the end. Exits non-zero when the heap in use grew by more than
// --max-growth percent after warm-up,
// when a payload failed its check, or when the module reported an error.
//
//   soak_bench [--minutes N | --seconds N] [--dir DIR] [--threads N] ...
//
// Not run in CI: it is meant to run for minutes or hours.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/program_options.hpp>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "host/control.h"
#include "host/hk.h"
#include "plinth/config.h"
#include "plinth/text.h"
#include "rkcache/rkcache.h"

namespace {

namespace fs = std::filesystem;
namespace po = boost::program_options;
using Clock = std::chrono::steady_clock;

struct Options {
  double seconds = 60;
  double warmupSeconds = -1;  // negative: a fifth of the run, at most 30 s
  std::string dir;            // empty: a fresh folder below the current one, removed at the end
  int threads = 4;
  int keys = 2000;
  std::uint32_t maxItemBytes = 128 * 1024;
  int budgetMB = 32;
  int diskLimitMB = 128;
  double purgeEverySeconds = 45;
  double maxGrowthPercent = 10;
  unsigned seed = 1;
};

// ---- Traffic and outcomes, counted by the workload and the items ----------------
struct Counters {
  std::atomic<std::uint64_t> ops{0}, lookups{0}, hits{0}, diskHits{0};
  std::atomic<std::uint64_t> entered{0}, changed{0}, discarded{0}, freeCalls{0}, scans{0}, purges{0};
  std::atomic<std::uint64_t> conflicts{0}, unexpected{0};
  std::atomic<std::uint64_t> itemsWritten{0}, bytesWritten{0}, itemsRead{0}, bytesRead{0};
  std::atomic<std::uint64_t> badReads{0}, badInMemory{0};
};
Counters g_count;

// Read-backs done by the calling thread: the module reads an item back on
// the thread that checks it out, so a check-out during which this moved
// was served from disk.
thread_local std::uint64_t t_readBacks = 0;

constexpr char kMatchName[] = "soak";
constexpr std::uint32_t kMinItemBytes = 32;  // GUID, generation, variant, checksum
constexpr char16_t kClientVersion[] = u"1.0";
constexpr std::uint32_t kAppVersion = 1u << 19;  // major 1, as the client version

plinth::utility::Guid GuidOf(int key) {
  const std::uint64_t n = static_cast<std::uint64_t>(key) + 1;
  return plinth::utility::Guid(n * 0x9e3779b97f4a7c15ull, 0x50A4u + n);
}

std::uint64_t Mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  return x ^ (x >> 33);
}

// A word-wise checksum: fast enough that checking every payload does not
// dominate the run, and any changed byte changes it.
std::uint64_t Checksum(const unsigned char* p, std::size_t n) {
  std::uint64_t h = 0x736f616b00000000ull ^ n;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = Mix(h ^ w) + i;
  }
  for (; i < n; ++i) h = Mix(h ^ p[i]) + i;
  return h;
}

// A payload that proves itself: GUID, generation and variant, bytes that
// depend on all three, then a checksum of everything before.
std::vector<unsigned char> PayloadOf(const plinth::utility::Guid& guid, std::uint32_t size,
                                     std::uint32_t generation, std::uint32_t variant) {
  std::vector<unsigned char> out(size);
  const auto id = guid.GuidToBytes();
  std::memcpy(out.data(), id.data(), 16);
  std::memcpy(out.data() + 16, &generation, 4);
  std::memcpy(out.data() + 20, &variant, 4);
  std::uint64_t x = Mix(id[0] ^ (std::uint64_t(generation) << 32) ^ variant);
  for (std::size_t i = 24; i + 8 < size; i += 8) {
    x = Mix(x + i);
    std::memcpy(out.data() + i, &x, std::min<std::size_t>(8, size - 8 - i));
  }
  const std::uint64_t sum = Checksum(out.data(), size - 8);
  std::memcpy(out.data() + size - 8, &sum, 8);
  return out;
}

class SoakItem : public RK_Stuff {
 public:
  // In memory with the given variant, or (variant < 0) empty, as a request
  // or as the scan builds it.
  SoakItem(const plinth::utility::Guid& guid, std::uint32_t size, std::uint32_t generation, long variant)
      : size_(size), generation_(generation) {
    SetGuid(guid);
    if (variant >= 0) Adopt(PayloadOf(guid, size, generation, static_cast<std::uint32_t>(variant)));
  }

  static boost::intrusive_ptr<RK_Stuff> FromHeader(const RK_HeaderBytes& header) {
    std::uint32_t fields[2];
    if (header.size() != sizeof fields) throw std::invalid_argument("soak item: bad header");
    std::memcpy(fields, header.data(), sizeof fields);
    if (fields[0] < kMinItemBytes || fields[0] > (64u << 20))
      throw std::invalid_argument("soak item: bad size");
    return new SoakItem(plinth::utility::Guid(), fields[0], fields[1], -1);
  }

  // REQUIRES: a check-out.
  bool Valid() const {
    const std::vector<unsigned char>& p = payload_;
    if (p.size() != size_ || p.size() < kMinItemBytes) return false;
    std::uint32_t generation = 0;
    std::uint64_t sum = 0;
    std::memcpy(&generation, p.data() + 16, 4);
    std::memcpy(&sum, p.data() + p.size() - 8, 8);
    const auto id = GetGuid().GuidToBytes();
    return std::memcmp(p.data(), id.data(), 16) == 0 && generation == generation_ &&
           sum == Checksum(p.data(), p.size() - 8);
  }
  // REQUIRES: a writeable check-out.
  void Change(std::uint32_t variant) {
    std::vector<unsigned char> bytes = PayloadOf(GetGuid(), size_, generation_, variant);
    if (inMemory_.load()) {
      payload_ = std::move(bytes);
    } else {
      Adopt(std::move(bytes));
    }
  }

  bool IdenticalRequest(const RK_Stuff* request) const override {
    const auto* other = dynamic_cast<const SoakItem*>(request);
    return other && other->generation_ == generation_ && other->size_ == size_;
  }
  bool CanSatisfyRequest(const RK_Stuff* request) const override { return IdenticalRequest(request); }
  std::uint32_t GetSizeInBytes() override { return size_; }
  bool FreeMemory() override {
    if (!inMemory_.exchange(false)) return false;
    std::vector<unsigned char>().swap(payload_);
    HK_TrackBytes(-static_cast<std::int64_t>(size_));
    return true;
  }
  bool IsInMemory() override { return inMemory_.load(); }

  bool CanDiskCache() const override { return true; }
  const char* GetSubclassMatchname() const override { return kMatchName; }
  void GetHeader(RK_HeaderBytes& header) const override {
    const std::uint32_t fields[2] = {size_, generation_};
    header.resize(sizeof fields);
    std::memcpy(header.data(), fields, sizeof fields);
  }
  void Write(plinth::filesupport::OByteStream& stream) const override {
    stream.WriteBlock(payload_.data(), static_cast<std::uint32_t>(payload_.size()));
    g_count.itemsWritten.fetch_add(1);
    g_count.bytesWritten.fetch_add(payload_.size());
  }
  // A payload that fails its check throws: the module drops the file and
  // the check-out fails, and the run counts it as a failure.
  void Read(plinth::filesupport::IByteStream& stream) override {
    std::vector<unsigned char> bytes(size_);
    try {
      stream.ReadExactly(bytes.data(), size_);
    } catch (...) {
      g_count.badReads.fetch_add(1);
      throw;
    }
    g_count.itemsRead.fetch_add(1);
    g_count.bytesRead.fetch_add(size_);
    ++t_readBacks;
    Adopt(std::move(bytes));
    if (!Valid()) {
      g_count.badReads.fetch_add(1);
      FreeMemory();
      throw std::runtime_error("soak item: payload read back fails its check");
    }
  }

 protected:
  ~SoakItem() override { FreeMemory(); }

 private:
  void Adopt(std::vector<unsigned char>&& bytes) {
    HK_TrackBytes(static_cast<std::int64_t>(size_));
    payload_ = std::move(bytes);
    inMemory_.store(true);
  }

  const std::uint32_t size_;
  const std::uint32_t generation_;
  std::atomic<bool> inMemory_{false};
  std::vector<unsigned char> payload_;  // written before entering the cache or under a check-out
};

std::uint32_t SizeOf(const Options& o, int key, std::uint32_t generation) {
  const std::uint64_t spread = Mix(static_cast<std::uint64_t>(key) * 2 + generation);
  // Mostly small items, some large: a quarter of them up to the maximum.
  const std::uint32_t cap = spread % 4 == 0 ? o.maxItemBytes : o.maxItemBytes / 16;
  return kMinItemBytes + static_cast<std::uint32_t>((spread >> 8) % std::max<std::uint32_t>(cap, 1));
}

std::uint64_t ItemBytesStat() {
  std::uint64_t value = 0;
  HK_GetMemoryStat(HK_MemStatItemBytes, &value);
  return value;
}

// Frees a tenth more than the excess over the budget, as a host would.
void KeepWithinBudget(const boost::shared_ptr<RK_Bag>& bag, std::uint64_t budget) {
  const std::uint64_t now = ItemBytesStat();
  if (now <= budget) return;
  bag->FreeUpSomeMemory(now - budget + budget / 10);
  g_count.freeCalls.fetch_add(1);
}

void Work(const Options& o, int index, const std::atomic<bool>& stop, const boost::shared_ptr<RK_Bag>& bag) {
  rkhost::control::SetCurrentThreadIsRenderThread(true);
  std::mt19937 rng(o.seed * 7919u + static_cast<unsigned>(index));
  const std::uint64_t budget = static_cast<std::uint64_t>(o.budgetMB) << 20;
  const auto purgeEvery =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.purgeEverySeconds));
  Clock::time_point nextPurge = Clock::now() + purgeEvery;
  std::uint32_t variant = static_cast<std::uint32_t>(index) << 24;
  while (!stop.load(std::memory_order_relaxed)) {
    const int key = static_cast<int>(rng() % static_cast<unsigned>(o.keys));
    const std::uint32_t generation = rng() % 2;
    const std::uint32_t size = SizeOf(o, key, generation);
    const int op = static_cast<int>(rng() % 1000);
    const boost::intrusive_ptr<SoakItem> request(new SoakItem(GuidOf(key), size, generation, -1));
    try {
      if (index == 0 && o.purgeEverySeconds > 0 && Clock::now() >= nextPurge) {
        bag->PurgeAllDiskCaches([](int, int) {});
        g_count.purges.fetch_add(1);
        nextPurge = Clock::now() + purgeEvery;
      } else if (op < 220) {
        boost::intrusive_ptr<SoakItem>(new SoakItem(GuidOf(key), size, generation, ++variant))
            ->AddToBagAndSortDir(bag, boost::posix_time::milliseconds(20));
        g_count.entered.fetch_add(1);
      } else if (op < 820) {
        g_count.lookups.fetch_add(1);
        RK_ScCheckout receipt;
        const std::uint64_t readBacks = t_readBacks;
        if (receipt.FindAndCheckout(request.get(), RK_Checkout_ReadOnly)) {
          g_count.hits.fetch_add(1);
          if (t_readBacks != readBacks) g_count.diskHits.fetch_add(1);
          if (!static_cast<SoakItem*>(receipt.GetStuff())->Valid()) g_count.badInMemory.fetch_add(1);
          const int flags[] = {0, RK_Checkin_FreeMemory, RK_Checkin_WriteNow, RK_Checkin_KeepLastUse};
          receipt.Checkin(flags[rng() % 4], {});
        }
      } else if (op < 940) {
        g_count.lookups.fetch_add(1);
        RK_ScCheckout receipt;
        const std::uint64_t readBacks = t_readBacks;
        if (receipt.FindAndCheckout(request.get(), 0)) {
          g_count.hits.fetch_add(1);
          if (t_readBacks != readBacks) g_count.diskHits.fetch_add(1);
          auto* item = static_cast<SoakItem*>(receipt.GetStuff());
          if (item->IsInMemory() && !item->Valid()) g_count.badInMemory.fetch_add(1);
          item->Change(++variant);
          receipt.Checkin(0, boost::posix_time::milliseconds(20));
          g_count.changed.fetch_add(1);
        }
      } else if (op < 985) {
        RK_ScCheckout receipt;
        if (receipt.FindAndCheckout(request.get(), RK_Checkout_ReadOnly | RK_Checkout_DontRead)) {
          receipt.Checkin(RK_Checkin_Discard, {});
          g_count.discarded.fetch_add(1);
        }
      } else if (op < 998) {
        bag->FreeUpSomeMemory(1 << 16);
        g_count.freeCalls.fetch_add(1);
      } else {
        RK_GlobalSortDir()->ScanDiskCacheDir();
        g_count.scans.fetch_add(1);
      }
      KeepWithinBudget(bag, budget);
    } catch (int code) {
      (code == RK_ModuleErrorCheckout ? g_count.conflicts : g_count.unexpected).fetch_add(1);
    } catch (const std::exception& e) {
      g_count.unexpected.fetch_add(1);
      std::fprintf(stderr, "soak_bench: %s\n", e.what());
    }
    g_count.ops.fetch_add(1, std::memory_order_relaxed);
  }
}

// VmRSS of this process in KiB, 0 if it cannot be read.
std::uint64_t ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Bytes the allocator has handed out and not had back: what the process
// really holds. Resident memory can grow past it when freed blocks of the
// heap cannot be returned (fragmentation), which is the allocator's doing.
std::uint64_t HeapInUseKiB() {
  const struct mallinfo2 info = ::mallinfo2();
  return (info.uordblks + info.hblkhd) / 1024;
}

// What the module asked the host to show a user (errors, failed
// verifications), counted and then dropped, so that the capture lists do
// not grow with the run.
std::uint64_t TakeShownReports() {
  const rkhost::control::Captured captured = rkhost::control::Snapshot();
  rkhost::control::ClearCaptured();
  std::uint64_t shown = captured.verifications.size();
  for (const auto& r : captured.errorReports) shown += r.suppressed ? 0 : 1;
  for (const auto& r : captured.exceptionReports) shown += r.suppressed ? 0 : 1;
  return shown;
}

double MiB(std::uint64_t bytes) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

struct Snapshot {
  double at = 0;
  std::uint64_t ops = 0, lookups = 0, hits = 0, written = 0, read = 0;
};

Snapshot Take(double at) {
  return {at,
          g_count.ops.load(),
          g_count.lookups.load(),
          g_count.hits.load(),
          g_count.bytesWritten.load(),
          g_count.bytesRead.load()};
}

void PrintInterval(const char* label, const Snapshot& from, const Snapshot& to, std::uint64_t rssKiB,
                   std::uint64_t heapKiB, const boost::shared_ptr<RK_Bag>& bag) {
  const double span = std::max(to.at - from.at, 1e-9);
  const std::uint64_t lookups = to.lookups - from.lookups;
  std::printf(
      "%-8s t=%6.0fs  %9.0f ops/s  hit rate %5.1f%%  written %8.1f MiB  read %8.1f MiB  "
      "items %6zu  disk cache %6.1f MiB  RSS %7.1f MiB  heap %7.1f MiB\n",
      label, to.at, static_cast<double>(to.ops - from.ops) / span,
      lookups ? 100.0 * static_cast<double>(to.hits - from.hits) / static_cast<double>(lookups) : 0.0,
      MiB(to.written - from.written), MiB(to.read - from.read), bag->GetStuffCount(),
      MiB(static_cast<std::uint64_t>(std::max<std::int64_t>(bag->GetCurrentDiskCacheSize(), 0))),
      static_cast<double>(rssKiB) / 1024.0, static_cast<double>(heapKiB) / 1024.0);
  std::fflush(stdout);
}

[[noreturn]] void BadOption(const std::string& message) {
  std::fprintf(stderr, "soak_bench: %s\nTry 'soak_bench --help'.\n", message.c_str());
  std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  double minutes = 1;
  double seconds = 0;
  po::options_description desc("Options");
  desc.add_options()("minutes", po::value<double>(&minutes)->value_name("N"), "how long to run (default 1)")(
      "seconds", po::value<double>(&seconds)->value_name("N"), "how long to run, for short runs")(
      "dir", po::value<std::string>(&o.dir)->value_name("DIR"),
      "folder for the disk cache (default: a new folder below the current one, removed at the end)")(
      "threads", po::value<int>(&o.threads)->value_name("N"), "worker threads (default 4)")(
      "keys", po::value<int>(&o.keys)->value_name("N"), "distinct item identities (default 2000)")(
      "budget", po::value<int>(&o.budgetMB)->value_name("MB"), "memory budget for items (default 32)")(
      "disk-limit", po::value<int>(&o.diskLimitMB)->value_name("MB"), "disk cache size limit (default 128)")(
      "purge-every", po::value<double>(&o.purgeEverySeconds)->value_name("S"),
      "seconds between purges of the disk cache, 0 for none (default 45)")(
      "warmup", po::value<double>(&o.warmupSeconds)->value_name("S"),
      "seconds before the starting memory is taken (default a fifth of the run, at most 30)")(
      "max-growth", po::value<double>(&o.maxGrowthPercent)->value_name("PERCENT"),
      "growth of the heap in use after warm-up that fails the run (default 10)")(
      "seed", po::value<unsigned>(&o.seed)->value_name("N"), "seed of the workload (default 1)")("help,h",
                                                                                                 "this text");
  po::variables_map vm;
  try {
    po::store(po::parse_command_line(argc, argv, desc), vm);
    po::notify(vm);
  } catch (const po::error& e) {
    BadOption(e.what());
  }
  if (vm.count("help")) {
    std::printf("usage: soak_bench [options]\n\n");
    desc.print(std::cout);
    std::exit(0);
  }
  if (vm.count("minutes") && vm.count("seconds")) BadOption("give --minutes or --seconds, not both");
  o.seconds = vm.count("seconds") ? seconds : minutes * 60.0;
  if (!(o.seconds > 0)) BadOption("the run needs a positive duration");
  if (o.threads < 1 || o.threads > 256) BadOption("--threads must be from 1 to 256");
  if (o.keys < 1) BadOption("--keys must be at least 1");
  if (o.budgetMB < 1 || o.diskLimitMB < 1) BadOption("--budget and --disk-limit must be at least 1");
  if (o.warmupSeconds < 0) o.warmupSeconds = std::min(30.0, o.seconds / 5);
  if (o.warmupSeconds >= o.seconds) BadOption("--warmup must be shorter than the run");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseOptions(argc, argv);

  const bool ownFolder = o.dir.empty();
  fs::path folder;
  std::error_code ec;
  if (ownFolder) {
    folder = fs::absolute("soak-tmp-" + std::to_string(::getpid()), ec);
  } else {
    folder = fs::absolute(o.dir, ec);
  }
  if (ec) BadOption("cannot make the folder's path absolute: " + ec.message());
  // The module wants a folder path without a trailing separator.
  folder = folder.lexically_normal();
  if (!folder.has_filename()) folder = folder.parent_path();
  fs::create_directories(folder, ec);
  if (ec) {
    std::fprintf(stderr, "soak_bench: cannot create %s: %s\n", folder.c_str(), ec.message().c_str());
    return 2;
  }

  rkhost::control::SetLogSink([](const std::string&) {});
  rkhost::control::SetLogLevel(-1);
  rkhost::control::MakeCurrentThreadMain();
  // The run's own folder decides when the cache is full, not the volume's free space.
  rkhost::control::SetPreference("Additional Disk Cache Controls", "Minimum Volume Free Space (Gigabytes)",
                                 "0");
  plinth::config::SetClientInternalVersion(kClientVersion);
  RK_Birth(true);
  RK_Stuff::RegisterFactory(kMatchName, &SoakItem::FromHeader);
  int exitCode = 0;
  {
    const boost::shared_ptr<RK_Bag> bag = RK_GlobalBag();
    try {
      bag->SetDiskCacheInfo(plinth::filesupport::Dir(plinth::utility::UTF8to16(folder.string())),
                            static_cast<std::uint32_t>(o.diskLimitMB), kAppVersion);
    } catch (...) {
      std::fprintf(stderr, "soak_bench: cannot use %s for the disk cache\n", folder.c_str());
      RK_StopAllAsyncWork();
      RK_Death();
      return 2;
    }
    bag->EnableDiskCache(true);

    std::printf(
        "soak_bench: %.0f s (warm-up %.0f s), %d threads, %d keys, items up to %u KiB, budget %d MB, "
        "disk limit %d MB, purge every %.0f s, in %s\n",
        o.seconds, o.warmupSeconds, o.threads, o.keys, o.maxItemBytes / 1024, o.budgetMB, o.diskLimitMB,
        o.purgeEverySeconds, folder.c_str());
    std::fflush(stdout);

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    const Clock::time_point start = Clock::now();
    const auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    for (int t = 0; t < o.threads; ++t)
      threads.emplace_back(Work, std::cref(o), t, std::cref(stop), std::cref(bag));

    std::uint64_t shown = 0;
    Snapshot begin = Take(0), afterWarmup{}, lastMinute{};
    std::uint64_t rssStart = 0, rssPeak = 0, heapStart = 0, heapEnd = 0;
    bool warm = false;
    double nextMinute = 60;
    while (elapsed() < o.seconds) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      shown += TakeShownReports();
      const double now = elapsed();
      if (!warm && now >= o.warmupSeconds) {
        warm = true;
        afterWarmup = lastMinute = Take(now);
        rssStart = rssPeak = ResidentKiB();
        PrintInterval("warm-up", begin, afterWarmup, rssStart, HeapInUseKiB(), bag);
      }
      if (warm) {
        rssPeak = std::max(rssPeak, ResidentKiB());
        // The heap swings with the budget's frees: compare the highs of the
        // first and the last minute after warm-up, not two single readings.
        const std::uint64_t heap = HeapInUseKiB();
        if (now < o.warmupSeconds + 60) heapStart = std::max(heapStart, heap);
        if (now >= o.seconds - 60) heapEnd = std::max(heapEnd, heap);
      }
      if (now >= nextMinute && now < o.seconds) {
        nextMinute += 60;
        const Snapshot s = Take(now);
        if (now - lastMinute.at >= 1) {  // not again when warm-up just ended
          PrintInterval("minute", lastMinute, s, ResidentKiB(), HeapInUseKiB(), bag);
          lastMinute = s;
        }
      }
    }
    const Snapshot end = Take(elapsed());
    const std::uint64_t rssEnd = ResidentKiB();
    stop.store(true);
    for (std::thread& t : threads) t.join();
    shown += TakeShownReports();
    PrintInterval("end", afterWarmup, end, rssEnd, HeapInUseKiB(), bag);

    const double growth = rssStart ? 100.0 * (static_cast<double>(rssEnd) - static_cast<double>(rssStart)) /
                                         static_cast<double>(rssStart)
                                   : 0.0;
    const std::uint64_t lookups = g_count.lookups.load(), hits = g_count.hits.load();
    std::printf("\nSummary (whole run, %.1f s)\n", end.at);
    std::printf("  operations          %" PRIu64 " (%.0f/s)\n", end.ops,
                static_cast<double>(end.ops) / end.at);
    std::printf("  lookups             %" PRIu64 ", hit rate %.1f%% (%" PRIu64 " read back from disk)\n",
                lookups, lookups ? 100.0 * static_cast<double>(hits) / static_cast<double>(lookups) : 0.0,
                g_count.diskHits.load());
    std::printf("  entered %" PRIu64 ", changed %" PRIu64 ", discarded %" PRIu64 ", frees %" PRIu64
                ", scans %" PRIu64 ", purges %" PRIu64 ", check-out conflicts %" PRIu64 "\n",
                g_count.entered.load(), g_count.changed.load(), g_count.discarded.load(),
                g_count.freeCalls.load(), g_count.scans.load(), g_count.purges.load(),
                g_count.conflicts.load());
    std::printf("  written             %" PRIu64 " items, %.1f MiB\n", g_count.itemsWritten.load(),
                MiB(g_count.bytesWritten.load()));
    std::printf("  read back           %" PRIu64 " items, %.1f MiB\n", g_count.itemsRead.load(),
                MiB(g_count.bytesRead.load()));
    std::printf(
        "  resident memory     %.1f MiB after warm-up, %.1f MiB at the end (%+.1f%%), peak %.1f MiB\n",
        static_cast<double>(rssStart) / 1024.0, static_cast<double>(rssEnd) / 1024.0, growth,
        static_cast<double>(rssPeak) / 1024.0);
    std::printf("  bad read-backs %" PRIu64 ", bad items in memory %" PRIu64 ", unexpected errors %" PRIu64
                ", reports shown %" PRIu64 "\n",
                g_count.badReads.load(), g_count.badInMemory.load(), g_count.unexpected.load(), shown);

    // The live heap decides: resident memory also keeps what the allocator
    // retains after frees, which a long run of mixed sizes makes grow.
    const double heapGrowth = heapStart
                                  ? 100.0 * (static_cast<double>(heapEnd) - static_cast<double>(heapStart)) /
                                        static_cast<double>(heapStart)
                                  : 0.0;
    std::printf(
        "  heap in use         %.1f MiB at most in the first minute after warm-up, %.1f MiB in the last "
        "(%+.1f%%)\n",
        static_cast<double>(heapStart) / 1024.0, static_cast<double>(heapEnd) / 1024.0, heapGrowth);
    if (rssStart == 0 || rssEnd == 0 || heapStart == 0) {
      std::printf("FAIL: the memory figures could not be read\n");
      exitCode = 1;
    } else if (heapGrowth > o.maxGrowthPercent) {
      std::printf("FAIL: the heap in use grew by %.1f%% after warm-up (more than %.0f%%)\n", heapGrowth,
                  o.maxGrowthPercent);
      exitCode = 1;
    }
    if (g_count.badReads.load() || g_count.badInMemory.load()) {
      std::printf("FAIL: payloads failed their check\n");
      exitCode = 1;
    }
    if (g_count.unexpected.load() || shown) {
      std::printf("FAIL: the module raised unexpected errors or reported errors to the user\n");
      exitCode = 1;
    }
    if (end.ops == 0 || lookups == 0) {
      std::printf("FAIL: no work was done\n");
      exitCode = 1;
    }
    if (exitCode == 0) std::printf("OK\n");
  }
  RK_StopAllAsyncWork();
  RK_Death();
  if (ownFolder) {
    fs::remove_all(folder, ec);
    if (ec) std::fprintf(stderr, "soak_bench: cannot remove %s: %s\n", folder.c_str(), ec.message().c_str());
  }
  return exitCode;
}
