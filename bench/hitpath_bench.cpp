// The cache hit path (find, check out, check in) against two peers: LevelDB's
// LRU cache (Lookup and Release, a widely used cache of the same kind) and
// the simplest correct alternative, a hash map from GUID to node plus a
// recency list under one std::mutex, doing lookup, pin and unpin.
//
// All hold the same number of items (10 thousand, then 1 million; the larger
// set is built once, by growing the smaller one) under the same 16-byte keys
// and are probed with the same random sequence of keys, on one and on two
// threads. At the end the run prints the hit path's time as a multiple of
// LevelDB's (medians when run with --benchmark_repetitions) and the module's
// bookkeeping bytes per item.
//
// On a machine whose speed drifts (shared, virtual), compare one size per
// run with the repetitions interleaved, so that both caches meet the same
// drift: --benchmark_filter='BM_(HitPath|LevelDB)/10000/'
// --benchmark_repetitions=7 --benchmark_enable_random_interleaving=true.
// Interleaving both sizes in one run would probe 10 thousand keys of the
// grown million-item cache.
#include <benchmark/benchmark.h>
#include <leveldb/cache.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/functional/hash.hpp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "rkcache/rkcache.h"

namespace {

using boost::posix_time::time_duration;
using plinth::utility::Guid;

// An item that is always in memory; the cache's own bookkeeping is what is measured.
class BenchStuff : public RK_Stuff {
 public:
  std::uint32_t GetSizeInBytes() override { return 1000; }
  bool FreeMemory() override { return false; }
  bool IsInMemory() override { return true; }

 protected:
  ~BenchStuff() override = default;
};

Guid KeyOf(std::size_t i) {
  return Guid(0x9e3779b97f4a7c15ULL * (i + 1), i + 1);
}

// ---- The baseline -----------------------------------------------------------
struct GuidHash {
  std::size_t operator()(const Guid& g) const {
    std::size_t seed = 0;
    boost::hash_combine(seed, g.High());
    boost::hash_combine(seed, g.Low());
    return seed;
  }
};

class Baseline {
 public:
  struct Node {
    Guid key;
    int pins = 0;
    std::list<Node*>::iterator position;
  };

  void Add(const Guid& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    Node* node = new Node;
    node->key = key;
    recency_.push_front(node);
    node->position = recency_.begin();
    map_.emplace(key, node);
  }
  // Lookup and pin: the node becomes the most recently used.
  Node* Pin(const Guid& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    Node* node = it->second;
    ++node->pins;
    recency_.splice(recency_.begin(), recency_, node->position);
    return node;
  }
  void Unpin(Node* node) {
    std::lock_guard<std::mutex> lock(mutex_);
    --node->pins;
  }
  std::size_t Size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return map_.size();
  }

 private:
  std::mutex mutex_;
  std::unordered_map<Guid, Node*, GuidHash> map_;
  std::list<Node*> recency_;
};

// ---- LevelDB's LRU cache -------------------------------------------------------
struct LevelKey {
  char bytes[16];
  leveldb::Slice AsSlice() const { return leveldb::Slice(bytes, sizeof bytes); }
};

LevelKey LevelKeyOf(const Guid& g) {
  LevelKey k;
  const std::array<unsigned char, 16> b = g.GuidToBytes();
  std::memcpy(k.bytes, b.data(), sizeof k.bytes);
  return k;
}

// Never evicts: every entry costs 1 and the capacity exceeds the entry count.
constexpr std::size_t kLevelCapacity = std::size_t(1) << 40;

// ---- Shared set-up ------------------------------------------------------------
struct World {
  World() {
    RK_Birth(false);
    bag = RK_GlobalBag();
  }
  // Grows both caches to n items; bounded work, done once per size. Each
  // cache is grown in a loop of its own, so that neither's memory is
  // interleaved with the other's.
  void EnsureItems(std::size_t n) {
    std::lock_guard<std::mutex> lock(mutex);
    if (n <= count) return;
    // The module's own heap use while entering, beyond the items themselves
    // (which the host allocates): the directory's bucket array.
    const std::size_t heapBefore = mallinfo2().uordblks;
    std::size_t itemHeap = 0;
    for (std::size_t i = count; i < n; ++i) {
      boost::intrusive_ptr<RK_Stuff> item(new BenchStuff);
      itemHeap += malloc_usable_size(item.get());
      item->SetGuid(KeyOf(i));
      item->AddToBagAndSortDir(bag, time_duration());
    }
    const std::size_t heapAfter = mallinfo2().uordblks;
    containerBytesPerItem =
        static_cast<double>(heapAfter - heapBefore - itemHeap) / static_cast<double>(n - count);
    for (std::size_t i = count; i < n; ++i) baseline.Add(KeyOf(i));
    for (std::size_t i = count; i < n; ++i) {
      leveldb::Cache::Handle* h =
          level->Insert(LevelKeyOf(KeyOf(i)).AsSlice(), nullptr, 1, [](const leveldb::Slice&, void*) {});
      level->Release(h);
    }
    count = n;
  }
  std::mutex mutex;
  std::size_t count = 0;
  double containerBytesPerItem = 0;  // of the last growth
  boost::shared_ptr<RK_Bag> bag;
  Baseline baseline;
  std::unique_ptr<leveldb::Cache> level{leveldb::NewLRUCache(kLevelCapacity)};
};

World& TheWorld() {
  static World* world = new World;  // lives until the process ends
  return *world;
}

constexpr std::size_t kProbes = 1 << 16;

// A random probe sequence over the first n keys, per thread.
std::vector<Guid> Probes(std::size_t n, int thread) {
  std::mt19937_64 rng(1234 + thread);
  std::uniform_int_distribution<std::size_t> pick(0, n - 1);
  std::vector<Guid> out(kProbes);
  for (Guid& g : out) g = KeyOf(pick(rng));
  return out;
}

// The same probes as request objects, built before timing starts: a host
// describes what it wants once and then asks the cache, as the baseline is
// handed its key.
std::vector<boost::intrusive_ptr<RK_Stuff>> Requests(std::size_t n, int thread) {
  std::vector<boost::intrusive_ptr<RK_Stuff>> out;
  out.reserve(kProbes);
  for (const Guid& g : Probes(n, thread)) {
    out.emplace_back(new BenchStuff);
    out.back()->SetGuid(g);
  }
  return out;
}

// ---- Benchmarks -----------------------------------------------------------------
// The host's hit path: a receipt looks the request up, checks it out
// read-only, and checks it in with the cost of computing the result.
//
// Each timed body is one hit in a function of its own, kept out of line, so
// that an instruction count (valgrind --tool=callgrind) can divide the
// inclusive cost of ReceiptHit, DirectHit or LevelHit by its calls and get
// the instructions per hit, free of set-up and of the machine's noise.
[[gnu::noinline]] bool ReceiptHit(RK_Stuff* request, const time_duration& cost) {
  RK_ScCheckout receipt;
  if (!receipt.FindAndCheckout(request, RK_Checkout_ReadOnly)) return false;
  receipt.Checkin(0, cost);
  return true;
}

void BM_HitPath(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  TheWorld().EnsureItems(n);
  const auto requests = Requests(n, state.thread_index());
  const time_duration cost = boost::posix_time::milliseconds(5);
  std::size_t i = 0;
  for (auto _ : state) {
    if (!ReceiptHit(requests[i++ % kProbes].get(), cost)) state.SkipWithError("miss");
  }
  state.SetItemsProcessed(state.iterations());
}

// The same without a receipt: the sort directory and the item directly.
[[gnu::noinline]] bool DirectHit(RK_SortDir& dir, const RK_Stuff* request) {
  RK_Stuff* found = nullptr;
  if (!dir.FindAndCheckout(request, RK_Checkout_ReadOnly, &found, nullptr)) return false;
  found->Checkin(0, time_duration());
  return true;
}

void BM_HitPathDirect(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  TheWorld().EnsureItems(n);
  const boost::shared_ptr<RK_SortDir> dir = RK_GlobalSortDir();
  const auto requests = Requests(n, state.thread_index());
  std::size_t i = 0;
  for (auto _ : state) {
    if (!DirectHit(*dir, requests[i++ % kProbes].get())) state.SkipWithError("miss");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Baseline(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  TheWorld().EnsureItems(n);
  Baseline& baseline = TheWorld().baseline;
  const std::vector<Guid> probes = Probes(n, state.thread_index());
  std::size_t i = 0;
  for (auto _ : state) {
    Baseline::Node* node = baseline.Pin(probes[i++ % kProbes]);
    if (!node) state.SkipWithError("miss");
    benchmark::DoNotOptimize(node);
    baseline.Unpin(node);
  }
  state.SetItemsProcessed(state.iterations());
}

// LevelDB's hit: Lookup pins the entry (and takes it off its recency list),
// Release unpins it.
[[gnu::noinline]] bool LevelHit(leveldb::Cache& cache, const LevelKey& key) {
  leveldb::Cache::Handle* h = cache.Lookup(key.AsSlice());
  if (!h) return false;
  benchmark::DoNotOptimize(h);
  cache.Release(h);
  return true;
}

void BM_LevelDB(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  TheWorld().EnsureItems(n);
  leveldb::Cache* cache = TheWorld().level.get();
  std::vector<LevelKey> keys;
  keys.reserve(kProbes);
  for (const Guid& g : Probes(n, state.thread_index())) keys.push_back(LevelKeyOf(g));
  std::size_t i = 0;
  for (auto _ : state) {
    if (!LevelHit(*cache, keys[i++ % kProbes])) state.SkipWithError("miss");
  }
  state.SetItemsProcessed(state.iterations());
}

// A request whose GUID has no group.
void BM_MissPath(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  TheWorld().EnsureItems(n);
  boost::intrusive_ptr<RK_Stuff> request(new BenchStuff);
  std::uint64_t k = 1;
  for (auto _ : state) {
    request->SetGuid(Guid(0xdeadbeefULL, k++));
    RK_ScCheckout receipt;
    if (receipt.FindAndCheckout(request.get(), RK_Checkout_ReadOnly)) state.SkipWithError("hit");
  }
  state.SetItemsProcessed(state.iterations());
}

// Check-out and check-in of an item already in hand (no lookup).
void BM_CheckoutCheckinInHand(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  TheWorld().EnsureItems(n);
  boost::intrusive_ptr<RK_Stuff> request(new BenchStuff);
  request->SetGuid(KeyOf(static_cast<std::size_t>(state.thread_index())));
  RK_Stuff* item = nullptr;
  if (!RK_GlobalSortDir()->FindAndCheckout(request.get(), RK_Checkout_ReadOnly, &item, nullptr)) {
    state.SkipWithError("miss");
    return;
  }
  for (auto _ : state) {
    if (!item->Checkout(RK_Checkout_ReadOnly)) state.SkipWithError("refused");
    item->Checkin(0, time_duration());
  }
  item->Checkin(RK_Checkin_KeepLastUse, time_duration());
  state.SetItemsProcessed(state.iterations());
}

// The module's clock alone: every hit that counts as a use reads it once.
void BM_Now(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(RK_Now());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Now);

// Registered in size order: the 1M runs grow the 10k set once.
#define RK_SIZES(b) b->Arg(10000)->Threads(1)->Threads(2)->UseRealTime()
#define RK_BIG(b) b->Arg(1000000)->Threads(1)->Threads(2)->UseRealTime()
BENCHMARK(BM_HitPath)->Apply([](benchmark::internal::Benchmark* b) { RK_SIZES(b); });
BENCHMARK(BM_HitPathDirect)->Apply([](benchmark::internal::Benchmark* b) { RK_SIZES(b); });
BENCHMARK(BM_LevelDB)->Apply([](benchmark::internal::Benchmark* b) { RK_SIZES(b); });
BENCHMARK(BM_Baseline)->Apply([](benchmark::internal::Benchmark* b) { RK_SIZES(b); });
BENCHMARK(BM_MissPath)->Apply([](benchmark::internal::Benchmark* b) { RK_SIZES(b); });
BENCHMARK(BM_CheckoutCheckinInHand)->Apply([](benchmark::internal::Benchmark* b) { RK_SIZES(b); });
BENCHMARK(BM_HitPath)->Apply([](benchmark::internal::Benchmark* b) { RK_BIG(b); });
BENCHMARK(BM_HitPathDirect)->Apply([](benchmark::internal::Benchmark* b) { RK_BIG(b); });
BENCHMARK(BM_LevelDB)->Apply([](benchmark::internal::Benchmark* b) { RK_BIG(b); });
BENCHMARK(BM_Baseline)->Apply([](benchmark::internal::Benchmark* b) { RK_BIG(b); });
BENCHMARK(BM_MissPath)->Apply([](benchmark::internal::Benchmark* b) { RK_BIG(b); });

// Keeps every run's real time (or its median, when repeated) so that the
// ratios to LevelDB can be printed once all have run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      std::string name = run.benchmark_name();
      if (median) name = name.substr(0, name.rfind('_'));  // drop "_median"
      if (run.run_type == Run::RT_Iteration && times_.count(name) != 0 && medians_.count(name) != 0) continue;
      if (median) medians_.insert(name);
      times_[name] = run.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf(
        "\nHit path (find, read-only check-out, check-in) as a multiple of LevelDB's Lookup + Release:\n");
    for (const char* path : {"BM_HitPath", "BM_HitPathDirect"}) {
      std::printf("%s:\n", std::strcmp(path, "BM_HitPath") == 0 ? "through a receipt" : "direct");
      for (const char* size : {"10000", "1000000"}) {
        for (const char* threads : {"1", "2"}) {
          const std::string suffix = std::string("/") + size + "/real_time/threads:" + threads;
          const auto ours = times_.find(path + suffix);
          const auto peer = times_.find("BM_LevelDB" + suffix);
          if (ours == times_.end() || peer == times_.end()) continue;
          std::printf("  %8s items, %s thread(s): %7.1f ns vs %7.1f ns = %.2fx\n", size, threads,
                      ours->second, peer->second, ours->second / peer->second);
        }
      }
    }
    std::printf("Bookkeeping per item: %zu bytes of RK_Stuff (fields and hooks) + %.1f bytes of containers\n",
                sizeof(BenchStuff), TheWorld().containerBytesPerItem);
  }

 private:
  std::map<std::string, double> times_;
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
