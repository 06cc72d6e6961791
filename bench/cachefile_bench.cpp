// Cache-file writes and reads (PrepAndWrite and PrepAndRead, through the
// public check-out and check-in) against dd on the same file system, in
// the same run: dd writes the same number of bytes with the writer's block
// size and durability (O_DIRECT and one data sync at the end, and for the
// comparison O_DIRECT with O_DSYNC), and reads with 2 MiB direct reads, the
// size of the module's read buffer. Files of 1, 16 and 256 MiB. At the end
// the run prints each measurement as MB/s and as a ratio to its dd peer.
//
// Run it from a folder on the disk to measure (it works below "bench-tmp"
// in the current folder). --sector=N chooses the sector size the writer
// aligns to (buffer = 64 sectors) instead of the volume's; what the volume
// reports is printed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "host/control.h"
#include "plinth/native.h"
#include "plinth/text.h"
#include "rkcache/rkcache.h"
#include "rkcache/testing.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// An item whose payload is one block of bytes; Read checks nothing.
class BlobStuff : public RK_Stuff {
 public:
  explicit BlobStuff(std::size_t size) : payload_(size) {
    for (std::size_t i = 0; i < size; i += 4096) payload_[i] = static_cast<unsigned char>(i >> 12);
    inMemory_ = true;
  }
  std::uint32_t GetSizeInBytes() override { return static_cast<std::uint32_t>(payload_.size()); }
  bool FreeMemory() override {
    inMemory_ = false;
    return true;
  }
  bool IsInMemory() override { return inMemory_; }
  bool CanDiskCache() const override { return true; }
  const char* GetSubclassMatchname() const override { return "blob"; }
  void Write(plinth::filesupport::OByteStream& stream) const override {
    stream.WriteBlock(payload_.data(), static_cast<std::uint32_t>(payload_.size()));
  }
  void Read(plinth::filesupport::IByteStream& stream) override {
    stream.ReadExactly(payload_.data(), static_cast<std::uint32_t>(payload_.size()));
    inMemory_ = true;
  }

 protected:
  ~BlobStuff() override = default;

 private:
  std::vector<unsigned char> payload_;
  bool inMemory_ = false;
};

struct World {
  World() {
    fs::create_directories(folder);
    rkhost::control::SetPreference("Additional Disk Cache Controls", "Minimum Volume Free Space (Gigabytes)",
                                   "1");
    RK_Birth(false);
    bag = RK_GlobalBag();
    bag->SetDiskCacheInfo(plinth::filesupport::Dir(plinth::utility::UTF8to16(folder.string())), 4096, 1);
    bag->EnableDiskCache(true);
  }
  fs::path folder = fs::absolute("bench-tmp");
  boost::shared_ptr<RK_Bag> bag;
};

World& TheWorld() {
  static World* world = new World;
  return *world;
}

// Seconds of the transfer as dd reports it (its own figure, not the process's).
double RunDd(const std::string& arguments) {
  FILE* pipe = popen(("dd " + arguments + " 2>&1").c_str(), "r");  // paths quoted by the callers
  if (!pipe) return -1;
  std::string out;
  char chunk[512];
  while (std::fgets(chunk, sizeof chunk, pipe)) out += chunk;
  pclose(pipe);
  // "... bytes (...) copied, 0.0123 s, ..."
  const std::size_t at = out.find("copied, ");
  return at == std::string::npos ? -1 : std::atof(out.c_str() + at + 8);
}

std::uint32_t BufferBytes() {
  return 64 * RK_TEST_SectorSize();
}

// The seconds each round took, by measurement name: ours and dd's, taken in
// turns so that the disk's mood changes both alike.
std::map<std::string, std::vector<double>>& Rounds() {
  static std::map<std::string, std::vector<double>> rounds;
  return rounds;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

boost::intrusive_ptr<BlobStuff> WrittenItem(std::size_t size, double* seconds) {
  boost::intrusive_ptr<BlobStuff> item(new BlobStuff(size));
  item->AddToBagAndSortDir(TheWorld().bag, {});
  item->Checkout(RK_Checkout_ReadOnly);
  const auto start = Clock::now();
  item->Checkin(RK_Checkin_WriteNow | RK_Checkin_KeepLastUse, {});
  if (seconds) *seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return item;
}

// Each round writes a cache file, then has dd write as many bytes with the
// writer's block size and durability (and, for comparison, with O_DSYNC).
void BM_Write(benchmark::State& state) {
  const auto mib = static_cast<std::size_t>(state.range(0));
  const std::string name = std::to_string(mib);
  const fs::path outPath = TheWorld().folder / "dd.out";
  const std::string out = "'" + outPath.string() + "'";
  for (auto _ : state) {
    double ours = 0;
    auto item = WrittenItem(mib << 20, &ours);
    if (!item->IsOnDisk()) state.SkipWithError("not written");
    item->RemoveFromBagAndSortDir();  // deletes the file
    state.SetIterationTime(ours);
    Rounds()["write/" + name].push_back(ours);
    const std::string blocks =
        " bs=" + std::to_string(BufferBytes()) + " count=" + std::to_string((mib << 20) / BufferBytes() + 1);
    Rounds()["dd fdatasync/" + name].push_back(
        RunDd("if=/dev/zero of=" + out + blocks + " oflag=direct conv=fdatasync"));
    fs::remove(outPath);
    Rounds()["dd dsync/" + name].push_back(RunDd("if=/dev/zero of=" + out + blocks + " oflag=direct,dsync"));
    fs::remove(outPath);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (mib << 20)));
}

// Each round reads a cache file back (it was written unbuffered and is not
// in the system's cache), then has dd read it with 2 MiB direct reads.
void BM_Read(benchmark::State& state) {
  const auto mib = static_cast<std::size_t>(state.range(0));
  const std::string name = std::to_string(mib);
  auto item = WrittenItem(mib << 20, nullptr);
  const std::string path = plinth::utility::UTF16to8(item->GetDiskCacheFile().FullPath());
  for (auto _ : state) {
    item->FreeMemory();
    const auto start = Clock::now();
    if (item->Checkout(RK_Checkout_ReadOnly) != RK_CheckoutResult_CheckedOut) state.SkipWithError("not read");
    const double ours = std::chrono::duration<double>(Clock::now() - start).count();
    item->Checkin(RK_Checkin_KeepLastUse, {});
    state.SetIterationTime(ours);
    Rounds()["read/" + name].push_back(ours);
    Rounds()["dd read/" + name].push_back(RunDd("if='" + path + "' of=/dev/null bs=2M iflag=direct"));
  }
  item->RemoveFromBagAndSortDir();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (mib << 20)));
}

#define RK_FILE_SIZES(b) \
  b->Arg(1)->Arg(16)->Arg(256)->Iterations(7)->UseManualTime()->Unit(benchmark::kMillisecond)
BENCHMARK(BM_Write)->Apply([](benchmark::internal::Benchmark* b) { RK_FILE_SIZES(b); });
BENCHMARK(BM_Read)->Apply([](benchmark::internal::Benchmark* b) { RK_FILE_SIZES(b); });

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nMedians of 7 rounds; block size %u bytes (64 sectors of %u).\n", BufferBytes(),
                RK_TEST_SectorSize());
    for (const char* mib : {"1", "16", "256"}) {
      const double bytes = std::atof(mib) * 1048576.0;
      const auto show = [&](const char* what, const std::string& ours, const std::string& peer) {
        const double a = Median(Rounds()[ours + "/" + mib]);
        const double b = Median(Rounds()[peer + "/" + mib]);
        if (a <= 0 || b <= 0) return;
        std::printf("  %3s MiB %-34s %7.0f MB/s vs dd %7.0f MB/s: %.2f\n", mib, what, bytes / a / 1e6,
                    bytes / b / 1e6, b / a);
      };
      show("write (direct, one fdatasync)", "write", "dd fdatasync");
      show("write, dd with direct+dsync", "write", "dd dsync");
      show("cold read", "read", "dd read");
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--sector=", 9) == 0)
      RK_TEST_ChooseSectorSize(static_cast<std::uint32_t>(std::atoi(argv[i] + 9)));
  }
  const plinth::native::SectorSizes sizes =
      plinth::native::GetVolumeSectorSizes(plinth::utility::UTF8to16(fs::current_path().string()));
  std::printf("The volume reports sectors of %u bytes (logical) and %u bytes (physical).\n", sizes.logical,
              sizes.physical);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  fs::remove_all(TheWorld().folder);
  benchmark::Shutdown();
  return 0;
}
