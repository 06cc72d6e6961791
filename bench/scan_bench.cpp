// The disk cache scan of a folder tree holding 100 000 cache files, beside
// `find <folder> -type f -printf '%B@ %p\n'` (every file's birth time and
// path, what the scan needs of each) over the same tree in the same run.
// The scan is timed up to the moment every file is entered as an on-disk
// item; the memory that entering took is reported per item.
//
// Run it from a folder on the disk to measure (it works below
// "bench-tmp-scan" in the current folder). --files=N changes the count;
// --keep leaves the tree for the next run, which then uses it as it is.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/control.h"
#include "plinth/text.h"
#include "plinthview/ui.h"
#include "rkcache/rkcache.h"
#include "rkcache/testing.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::size_t g_files = 100000;
bool g_keep = false;
double g_findSeconds = 0;
double g_scanSeconds = 0;
double g_bytesPerItem = 0;

// An item that lives on disk only; the benchmark never reads it.
class OnDiskStuff : public RK_Stuff {
 public:
  std::uint32_t GetSizeInBytes() override { return 1000; }
  bool FreeMemory() override { return false; }
  bool IsInMemory() override { return false; }
  bool CanDiskCache() const override { return true; }
  const char* GetSubclassMatchname() const override { return "bench"; }

 protected:
  ~OnDiskStuff() override = default;
};

fs::path Root() {
  return fs::absolute("bench-tmp-scan");
}

// Fills the machine folder with g_files empty cache files, as the writer
// names and places them.
plinth::filesupport::Dir Fill(const boost::shared_ptr<RK_Bag>& bag) {
  const plinth::filesupport::Dir folder = bag->GetDiskCacheDirSpec();
  const std::string base = plinth::utility::UTF16to8(folder.FullPath());
  const fs::path filled = Root() / ("filled-" + std::to_string(g_files));
  if (fs::exists(filled)) return folder;  // kept by an earlier run
  std::ofstream{filled};
  for (std::size_t i = 0; i < g_files; ++i) {
    const plinth::utility::Guid guid(0x9e3779b97f4a7c15ULL * (i + 1), i + 1);
    const std::string name =
        plinth::utility::UTF16to8(RK_TEST_DiskCacheFileName(guid, u"bench", bag->GetAppVersion(), {1, 2, 3}));
    fs::create_directories(base + "/" + name.substr(0, 2));
    std::ofstream(base + "/" + name.substr(0, 2) + "/" + name);
  }
  return folder;
}

void BM_FindOverTheTree(benchmark::State& state) {
  const std::string command = "find '" + Root().string() + "' -type f -printf '%B@ %p\\n' > /dev/null";
  for (auto _ : state) {
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) state.SkipWithError("find failed");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    g_findSeconds = seconds;
  }
}

void BM_ScanTheTree(benchmark::State& state) {
  for (auto _ : state) {
    const boost::shared_ptr<RK_Bag> bag = RK_GlobalBag();
    const std::size_t heapBefore = mallinfo2().uordblks;
    const auto start = Clock::now();
    RK_GlobalSortDir()->ScanDiskCacheDir();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    g_scanSeconds = seconds;
    g_bytesPerItem = static_cast<double>(mallinfo2().uordblks - heapBefore) / static_cast<double>(g_files);
    if (bag->GetStuffCount() != g_files) state.SkipWithError("not every file was entered");
    state.counters["entered"] = static_cast<double>(bag->GetStuffCount());
  }
}

// find first (and once more), so that both see the folder tree in the
// system's cache; the scan runs once (a second scan would find nothing new).
BENCHMARK(BM_FindOverTheTree)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanTheTree)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

class Summary : public benchmark::ConsoleReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf(
        "\n%zu files: scan %.0f ms, find %.0f ms: %.2f times find's time; entering took %.0f bytes a file\n",
        g_files, g_scanSeconds * 1000, g_findSeconds * 1000, g_scanSeconds / g_findSeconds, g_bytesPerItem);
  }
};

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--files=", 8) == 0) g_files = static_cast<std::size_t>(std::atol(argv[i] + 8));
    if (std::strcmp(argv[i], "--keep") == 0) g_keep = true;
  }
  benchmark::Initialize(&argc, argv);
  rkhost::control::SetLogSink([](const std::string&) {});
  rkhost::control::SetPreference("Additional Disk Cache Controls", "Minimum Volume Free Space (Gigabytes)",
                                 "0");
  if (!fs::exists(Root() / ("filled-" + std::to_string(g_files)))) fs::remove_all(Root());
  fs::create_directories(Root());
  plinthview::ui::UI_NodeManager::Get(false)->SetApplicationFrontmost(true);
  RK_Birth(true);  // scan once, no rescans
  RK_Stuff::RegisterFactory(
      "bench", [](const RK_HeaderBytes&) { return boost::intrusive_ptr<RK_Stuff>(new OnDiskStuff); });
  const boost::shared_ptr<RK_Bag> bag = RK_GlobalBag();
  bag->SetDiskCacheInfo(plinth::filesupport::Dir(plinth::utility::UTF8to16(Root().string())), 100000, 1);
  bag->EnableDiskCache(true);
  RK_TEST_BackgroundExecutor()->WaitUntilIdle();  // the start-up scan, over an empty folder
  Fill(bag);
  Summary reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  RK_StopAllAsyncWork();
  RK_Death();
  if (!g_keep) fs::remove_all(Root());
  benchmark::Shutdown();
  return 0;
}
