// Processes on one disk cache folder: a host killed at random moments and
// restarted, and two hosts sharing a folder while one purges it; after each,
// this process starts there as a restarted host and checks what it finds.
// What is checked is what processes leave on disk (threads: checkout_mt_test).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <numeric>
#include <random>
#include <thread>

#include "plinth/native.h"
#include "support/child_process.h"
#include "support/disk_fixture.h"
#include "support/disk_worker.h"
#include "support/temp_dir.h"
#include "support/test_access.h"

namespace {

namespace fs = std::filesystem;
using namespace rktest::worker;
using rktest::CheckedStuff;
using rktest::Child;

// Starts this process's module on root as a restarted host, scans every file
// there, and checks: no temporary file survives, every item holds a file,
// charged to the bag once with the total their sum, and reads back whole.
void CheckAsRestarted(const std::string& root) {
  Start(root);
  RK_TEST_SetScanTimeSlack(std::int64_t(1) << 50);  // look at every file, however old
  RK_GlobalSortDir()->ScanDiskCacheDir();
  RK_TEST_BackgroundExecutor()->WaitUntilIdle();  // the start-up scan, if this process queued one

  const auto bag = RK_GlobalBag();
  EXPECT_EQ(rktest::FilesBelow(root), rktest::HeldFiles(*bag, root));
  for (RK_Stuff* item : RK_TEST_Access::Order(*bag)) {
    RK_ScCheckout receipt(item, RK_Checkout_ReadOnly);
    EXPECT_TRUE(item->IsOnDisk() && receipt.DidCheckout() && static_cast<CheckedStuff*>(item)->Valid());
  }
  EXPECT_EQ(CheckedStuff::badReads.load(), 0);
  RK_StopAllAsyncWork();
  RK_Death();
}

int EnvOr(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : fallback;
}

TEST(CrashRestartTest, AHostKilledAtRandomMomentsLeavesOnlyWholeChargedFilesWithinItsLimit) {
  rkhost::control::MakeCurrentThreadMain();
  rktest::TempDir root;
  const int rounds = EnvOr("RK_CRASH_ROUNDS", 50);
  const unsigned seed =
      static_cast<unsigned>(EnvOr("RK_CRASH_SEED", static_cast<int>(std::random_device()())));
  SCOPED_TRACE("RK_CRASH_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  int killedWorking = 0, killedWriting = 0;
  for (int round = 0; round < rounds && !HasFailure(); ++round) {
    Child child = rktest::SpawnChild(RK_DISK_WORKER, {root.Path(), std::to_string(rng() % 100000), "crash"});
    ASSERT_TRUE(child.Started());
    const std::string ready = rktest::ReadChildLine(child, 20000);
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 150));
    rktest::KillChild(child);
    ASSERT_EQ(rktest::ReapChild(child), rktest::kKilledStatus)
        << "round " << round << ": the worker stopped by itself";
    killedWorking += ready == "ready";

    // Every writer (each worker thread, two background writers) may find the
    // same room before any charges its file: at most one file over per writer.
    std::vector<std::uint64_t> sizes;
    for (const auto& [path, size] : rktest::FilesBelow(root.Path())) {
      sizes.push_back(size);
      killedWriting += path.size() > 4 && path.compare(path.size() - 4, 4, ".tmp") == 0;
    }
    std::sort(sizes.rbegin(), sizes.rend());
    const auto largest = sizes.begin() + std::min<std::size_t>(sizes.size(), kThreads + 2);
    EXPECT_LE(std::accumulate(largest, sizes.end(), std::uint64_t(0)), std::uint64_t(kLimitMB) << 20)
        << "round " << round;
    CheckAsRestarted(root.Path());
  }
  EXPECT_EQ(killedWorking, rounds);
  EXPECT_GT(killedWriting, 0);  // some rounds ended in the middle of a write
}

// One counter of a worker's summary line ("name=value ...").
int Counter(const std::string& line, const std::string& name) {
  const std::size_t at = line.find(name + "=");
  return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + name.size() + 1);
}

TEST(SharedFolderTest, HostsShareAFolderWhileOnePurgesItAndNoneSeesABadFileOrAnError) {
  rkhost::control::MakeCurrentThreadMain();
  rktest::TempDir root;
  // This process's own items, on disk only, in files no other host writes.
  Start(root.Path());
  std::vector<boost::intrusive_ptr<CheckedStuff>> mine;
  for (int g = kGuids; g < kGuids + 4; ++g) {
    mine.push_back(CheckedStuff::Make(GuidOf(g), SizeOf(g, 0), 0, 9));
    mine.back()->AddToBagAndSortDir(RK_GlobalBag(), {});
    rktest::DiskTest::WriteNow(*mine.back());
    ASSERT_TRUE(mine.back()->IsOnDisk() && mine.back()->FreeMemory());
  }
  rkhost::control::ClearCaptured();

  // Two hosts write the same items with bytes of their own: a file mixed by
  // both fails its check. Each exits 0 only if none did and nothing was shown.
  Child purger = rktest::SpawnChild(RK_DISK_WORKER, {root.Path(), "1", "share", "1500", "1"});
  Child other = rktest::SpawnChild(RK_DISK_WORKER, {root.Path(), "2", "share", "1500", "0"});
  const std::string purgerSays = rktest::ReadChildLine(purger, 60000),
                    otherSays = rktest::ReadChildLine(other, 60000);
  EXPECT_EQ(rktest::ReapChild(purger), 0) << purgerSays;
  EXPECT_EQ(rktest::ReapChild(other), 0) << otherSays;
  EXPECT_GT(Counter(purgerSays, "writesLate"), 0) << purgerSays;
  EXPECT_GT(Counter(otherSays, "writesLate"), 0) << otherSays;

  // The purge took this host's files: its items are misses now, not errors.
  for (const auto& item : mine) {
    RK_ScCheckout receipt;
    EXPECT_FALSE(receipt.FindAndCheckout(item.get(), RK_Checkout_ReadOnly));
    EXPECT_FALSE(item->IsOnDisk());
  }
  EXPECT_EQ(RK_GlobalBag()->GetCurrentDiskCacheSize(), 0);
  const rkhost::control::Captured captured = rkhost::control::Snapshot();
  EXPECT_TRUE(captured.errorReports.empty() && captured.verifications.empty());
  for (const auto& e : captured.exceptionReports) EXPECT_TRUE(e.suppressed) << e.what;
  mine.clear();
  RK_StopAllAsyncWork();
  RK_Death();
  CheckAsRestarted(root.Path());
}

// A writer's temporary file is its own while the writer lives: a scan in
// another process leaves it; once the writer is killed it is a leftover.
TEST(CrossProcessTest, ARunningWritersTemporaryFileSurvivesAScanInAnotherProcess) {
  rktest::TempDir dir;
  const std::string path =
      dir.Path() + std::string(1, static_cast<char>(plinth::kPathSeparator)) + "x.vxcache.tmp";
  const plinth::ustring name = plinth::utility::UTF8to16(path);
  Child writer = rktest::SpawnChild(RK_DISK_WORKER, {path, "0", "hold"});
  ASSERT_TRUE(writer.Started());
  ASSERT_EQ(rktest::ReadChildLine(writer, 20000), "ready 1");
  EXPECT_TRUE(plinth::native::IsHeldByWriter(name));
  EXPECT_FALSE(plinth::native::DeleteIfUnlocked(name));
  EXPECT_TRUE(fs::exists(path));
  rktest::KillChild(writer);
  EXPECT_EQ(rktest::ReapChild(writer), rktest::kKilledStatus);
  EXPECT_FALSE(plinth::native::IsHeldByWriter(name));
  EXPECT_TRUE(plinth::native::DeleteIfUnlocked(name));
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
