// The hit path, entering, reclamation, disk writes, scans, limit changes,
// another host's files and a purge from several threads at once, then the
// invariants bag, directory and files share.

#include <boost/date_time/posix_time/posix_time.hpp>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <utility>

#include "rkcache/testing.h"
#include "support/disk_fixture.h"
#include "support/system.h"

namespace {

using boost::posix_time::time_duration;
using rktest::TestStuff;
using CheckoutRaceTest = rktest::ModuleTest;

std::atomic<int> g_diedCheckedOut{0};
std::atomic<int> g_alive{0};

// Counts items alive, and those destroyed while still checked out.
class StressStuff : public rktest::FileStuff {
 public:
  // In memory, or (inMemory false) as the scan builds it from a file.
  explicit StressStuff(const plinth::utility::Guid& guid, bool inMemory = true)
      : FileStuff(4096, nullptr, "s", inMemory, 0) {
    SetGuid(guid);
    g_alive.fetch_add(1);
  }

 protected:
  ~StressStuff() override {
    if (GetCheckoutCount() != 0) g_diedCheckedOut.fetch_add(1);
    g_alive.fetch_sub(1);
  }
};

constexpr int kThreads = 4;
constexpr int kRounds = 3;
constexpr int kIterations = 1000;  // per thread and round
constexpr int kGuids = 24;

// Another host on the folder: writes cache files of its own, and deletes
// those that no item here holds (as its size limit would), racing the scans
// that list and enter them.
struct OtherHost {
  explicit OtherHost(std::string f) : folder(std::move(f)) {}
  const std::string folder;
  std::mutex mutex;
  std::vector<std::string> written;
  void Write(const plinth::utility::Guid& guid) {
    const RK_HeaderBytes header{0, 16, 0, 0};  // FileStuff's, of 4096 bytes
    const std::string name =
        plinth::utility::UTF16to8(RK_TEST_DiskCacheFileName(guid, u"file", 1u << 19, header));
    // Spelled as the module spells it, so that "held" compares alike.
    const std::string path = rktest::Native(folder + "/" + name.substr(0, 2) + "/" + name);
    std::error_code ec;  // a purge may take the folder away at any moment
    std::filesystem::create_directories(folder + "/" + name.substr(0, 2), ec);
    std::ofstream(path + ".part") << std::string(4096, 'o');
    std::filesystem::rename(path + ".part", path, ec);  // published whole
    std::lock_guard<std::mutex> lock(mutex);
    written.push_back(path);
  }
  // The oldest: a scan enters it last, long after it listed it.
  void DeleteOneNotHeld(const RK_Bag& bag) {
    std::lock_guard<std::mutex> lock(mutex);
    RK_ScCacheLock cacheLock;  // so that "not held" stays true until it is gone
    std::set<std::string> held;
    for (RK_Stuff* item : RK_TEST_Access::Order(bag))
      held.insert(plinth::utility::UTF16to8(item->GetDiskCacheFile().FullPath()));
    for (auto it = written.begin(); it != written.end(); ++it) {
      if (held.count(*it) != 0) continue;
      std::error_code ec;
      std::filesystem::remove(*it, ec);
      written.erase(it);
      return;
    }
  }
};

// On the test clock (read-backs pause writes until the test lets them go).
using CheckoutStressTest = rktest::ScanningDiskTest;

TEST_F(CheckoutStressTest, ConcurrentHitPathEnteringAndReclaimingKeepTheInvariants) {
  rkhost::control::SetMemoryStat(0);
  RK_Stuff::RegisterFactory(rktest::FileStuff::kMatchName, [](const RK_HeaderBytes&) {
    return boost::intrusive_ptr<RK_Stuff>(new StressStuff(plinth::utility::Guid(), false));
  });
  bag->SetDiskCacheInfo(root.AsDir(), 1, 1u << 19);  // 1 MB: room for some of the files only
  OtherHost other(plinth::utility::UTF16to8(bag->GetDiskCacheDirSpec().FullPath()));

  std::vector<plinth::utility::Guid> guids;
  for (int i = 0; i < kGuids; ++i) guids.push_back(plinth::utility::Guid(0x1000 + i, 0x2000 + i));

  std::atomic<int> hits{0}, unexpected{0}, converted{0};
  auto worker = [&](int seed, int round) {
    rkhost::control::SetCurrentThreadIsRenderThread(seed % 2 == 0);
    std::mt19937 rng(static_cast<unsigned>(seed + kThreads * round));
    std::uniform_int_distribution<int> pick(0, kGuids - 1), op(0, 99);
    for (int i = 0; i < kIterations; ++i) {
      const plinth::utility::Guid guid = guids[pick(rng)];
      const int what = op(rng);
      try {
        if (what < 70) {
          // Read-only (then checked in), writeable, or read-only converted.
          boost::intrusive_ptr<StressStuff> request(new StressStuff(guid));
          RK_ScCheckout receipt;
          if (receipt.FindAndCheckout(request.get(), what < 55 || what >= 65 ? RK_Checkout_ReadOnly : 0)) {
            RK_Stuff* item = receipt.GetStuff();
            if (item->GetGuid() != guid) unexpected.fetch_add(1);
            if (what < 55) {
              if (item->IsCheckedOutWriteable()) unexpected.fetch_add(1);
              hits.fetch_add(1);
              const int flags = what < 5 ? RK_Checkin_FreeMemory : (what < 10 ? RK_Checkin_KeepLastUse : 0);
              receipt.Checkin(flags, time_duration());
            } else if (what < 65) {
              if (!item->IsCheckedOutWriteable() || item->GetCheckoutCount() != 1) unexpected.fetch_add(1);
            } else {
              item->ConvertToWriteable();
              converted.fetch_add(1);
            }
          }
        } else if (what < 85) {
          boost::intrusive_ptr<StressStuff> item(new StressStuff(guid));
          item->AddToBagAndSortDir(bag, boost::posix_time::milliseconds(what % 2 == 0 ? 5 : 0));
        } else if (what < 89) {
          bag->FreeUpSomeMemory(8 * 4096);
        } else if (what < 93) {
          dir->ScanDiskCacheDir();
        } else if (what < 95) {
          bag->SetDiskCacheInfo(root.AsDir(), what % 2, 1u << 19);  // 0 MB deletes every file it can
        } else if (what < 97) {
          other.Write(plinth::utility::Guid(0x9000 + seed, round * kIterations + i));
        } else {
          other.DeleteOneNotHeld(*bag);
        }
      } catch (int code) {
        if (code != RK_ModuleErrorCheckout) unexpected.fetch_add(1);  // only a conflict may happen
      }
      // The purge's progress is not counted: with no sub-folder at that
      // moment there is none to report.
      if (seed == 1 && round == 1 && i == kIterations / 2) bag->PurgeAllDiskCaches([](int, int) {});
    }
  };

  for (int round = 0; round < kRounds; ++round) {
    rktest::RunThreads(kThreads, [&](int t) { worker(t + 1, round); });
    rktest::DiskTest::Drain();
    rktest::HeldFiles(*bag, root.Path());
  }

  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_GT(hits.load(), 0);
  EXPECT_GT(converted.load(), 0);
  // No thread here is the main thread: conflicts are thrown, never reported.
  EXPECT_TRUE(rkhost::control::Snapshot().errorReports.empty());

  // Bag and directory hold the same items (as many, each under its GUID), none checked out.
  const std::vector<RK_Stuff*> order = Order();
  EXPECT_EQ(order.size(), dir->GetStuffCount());
  for (RK_Stuff* item : order) {
    EXPECT_TRUE(Indexed(*item));
    EXPECT_EQ(item->GetCheckoutCount(), 0u);
  }
  // Every item still alive is held by the directory and the bag alone.
  EXPECT_EQ(g_alive.load(), static_cast<int>(order.size()));

  // Scans enter files whatever the limit; shrinking it to 1 MB applies it.
  bag->SetDiskCacheInfo(root.AsDir(), 2, 1u << 19);
  bag->SetDiskCacheInfo(root.AsDir(), 1, 1u << 19);
  EXPECT_LE(bag->GetCurrentDiskCacheSize(), std::int64_t(1) << 20);
  // A scan of every file leaves none on disk that no item holds.
  RK_TEST_SetScanTimeSlack(std::int64_t(1) << 50);
  dir->ScanDiskCacheDir();
  EXPECT_EQ(rktest::FilesBelow(root.Path()), rktest::HeldFiles(*bag, root.Path()));

  TearDown();
  EXPECT_EQ(g_alive.load(), 0);
  EXPECT_EQ(g_diedCheckedOut.load(), 0);
  SetUp();
}

// One GUID, one thread converting its check-outs to writeable while others
// look it up and enter more items under it. A conversion must never leave a
// second holder's read-only check-out pointing at a writeable item, nor a
// writeable item with more than one holder.
TEST_F(CheckoutRaceTest, ConversionRacingLookupsAndEntriesOfTheSameGuid) {
  const plinth::utility::Guid guid(0x77, 0x88);
  auto request = [&] {
    boost::intrusive_ptr<TestStuff> key = TestStuff::Make(64);
    key->SetGuid(guid);
    return key;
  };
  auto enter = [&] {
    boost::intrusive_ptr<TestStuff> item = request();
    // A lookup holds the cache lock while it asks the candidate; asking
    // slowly widens the window a conversion must not slip through.
    item->SetIdentical([](const RK_Stuff*) {
      for (volatile int spin = 0; spin < 500; spin = spin + 1) {
      }
      return true;
    });
    item->AddToBagAndSortDir(bag, time_duration());
  };
  enter();

  constexpr int kRounds = 100000;
  std::atomic<bool> done{false};
  std::atomic<int> started{0};
  auto startTogether = [&] {
    started.fetch_add(1);
    while (started.load() < 3) std::this_thread::yield();
  };
  std::atomic<int> converted{0}, sharedHits{0}, broken{0};
  std::thread converter([&] {
    startTogether();
    for (int i = 0; i < kRounds; ++i) {
      RK_ScCheckout receipt;
      try {
        if (!receipt.FindAndCheckout(request().get(), RK_Checkout_ReadOnly)) continue;
        receipt.GetStuff()->ConvertToWriteable();
        if (receipt.GetStuff()->GetCheckoutCount() != 1) broken.fetch_add(1);
        converted.fetch_add(1);
      } catch (int code) {
        if (code != RK_ModuleErrorCheckout) broken.fetch_add(1);
      }
    }
    done.store(true);
  });
  auto reader = [&](bool enters) {
    startTogether();
    for (int i = 0; !done.load(); ++i) {
      if (enters && i % 16 == 0) enter();
      RK_ScCheckout receipt;
      if (!receipt.FindAndCheckout(request().get(), RK_Checkout_ReadOnly)) continue;
      sharedHits.fetch_add(1);
      for (int look = 0; look < 4; ++look)
        if (receipt.GetStuff()->IsCheckedOutWriteable()) broken.fetch_add(1);
      // Entries drop the held item from bag and directory meanwhile; its
      // links name those or nothing.
      const boost::shared_ptr<RK_Bag> itsBag = receipt.GetStuff()->GetBag();
      const boost::shared_ptr<RK_SortDir> itsDir = receipt.GetStuff()->GetSortDir();
      if ((itsBag && itsBag != bag) || (itsDir && itsDir != dir)) broken.fetch_add(1);
    }
  };
  std::thread lookup(reader, false), entry(reader, true);
  converter.join();
  lookup.join();
  entry.join();

  EXPECT_EQ(broken.load(), 0);
  EXPECT_GT(converted.load(), 0);
  EXPECT_GT(sharedHits.load(), 0);
  for (RK_Stuff* item : Order()) EXPECT_EQ(item->GetCheckoutCount(), 0u);
}

}  // namespace
