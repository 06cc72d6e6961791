// Processes on one disk cache folder: a host killed at random moments and
// restarted, and two hosts sharing a folder while one purges it; after each,
// this process starts there as a restarted host and checks what it finds.
// What is checked is what processes leave on disk (threads: checkout_mt_test).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <numeric>
#include <random>
#include <thread>

#include "support/disk_worker.h"
#include "support/temp_dir.h"
#include "support/test_access.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace rktest::worker;
using rktest::CheckedStuff;

struct Child {
  pid_t pid = -1;
  int out = -1;  // its standard output
};

Child Spawn(const std::vector<std::string>& args) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  std::vector<char*> argv{const_cast<char*>(RK_DISK_WORKER)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Child child;
  if (posix_spawn(&child.pid, RK_DISK_WORKER, &actions, nullptr, argv.data(), environ) != 0) child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  child.out = pipeFds[0];
  return child;
}

// The child's output up to its next line end (or its end), waiting at most timeoutMs.
std::string ReadLine(int fd, int timeoutMs) {
  std::string line;
  char c = 0;
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, timeoutMs) == 1 && ::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// Waits for the child; its exit status, or 128 + the signal that ended it.
int Reap(Child& child) {
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  ::close(child.out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The regular files below root, by path, with their sizes.
std::map<std::string, std::uint64_t> FilesBelow(const std::string& root) {
  std::map<std::string, std::uint64_t> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[e.path().string()] = e.file_size();
  return out;
}

// Starts this process's module on root as a restarted host, scans every file
// there, and checks: no temporary file survives, every file is charged to
// the bag once and the total is their sum, and every item reads back whole.
void CheckAsRestarted(const std::string& root) {
  Start(root);
  RK_TEST_SetScanTimeSlack(std::int64_t(1) << 50);  // look at every file, however old
  RK_GlobalSortDir()->ScanDiskCacheDir();
  RK_TEST_BackgroundExecutor()->WaitUntilIdle();  // the start-up scan, if this process queued one

  const auto bag = RK_GlobalBag();
  std::map<std::string, std::uint64_t> charged;
  std::int64_t total = 0;
  for (RK_Stuff* item : RK_TEST_Access::Order(*bag)) {
    const std::string path = plinth::utility::UTF16to8(item->GetDiskCacheFile().FullPath());
    EXPECT_TRUE(charged.emplace(path, item->GetDiskCacheFile().Size(0)).second) << path;
    total += static_cast<std::int64_t>(charged[path]);
    RK_ScCheckout receipt(item, RK_Checkout_ReadOnly);
    EXPECT_TRUE(receipt.DidCheckout() && static_cast<CheckedStuff*>(item)->Valid()) << path;
  }
  EXPECT_EQ(CheckedStuff::badReads.load(), 0);
  EXPECT_EQ(FilesBelow(root), charged);
  EXPECT_EQ(bag->GetCurrentDiskCacheSize(), total);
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
    Child child = Spawn({root.Path(), std::to_string(rng() % 100000), "crash"});
    ASSERT_GT(child.pid, 0);
    const std::string ready = ReadLine(child.out, 20000);
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 150));
    ::kill(child.pid, SIGKILL);
    ASSERT_EQ(Reap(child), 128 + SIGKILL) << "round " << round << ": the worker stopped by itself";
    killedWorking += ready == "ready";

    // Every writer (each worker thread, two background writers) may find the
    // same room before any charges its file: at most one file over per writer.
    std::vector<std::uint64_t> sizes;
    for (const auto& [path, size] : FilesBelow(root.Path())) {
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
    ASSERT_EQ(mine.back()->Checkout(RK_Checkout_ReadOnly), RK_CheckoutResult_CheckedOut);
    mine.back()->Checkin(RK_Checkin_WriteNow, {});
    ASSERT_TRUE(mine.back()->IsOnDisk() && mine.back()->FreeMemory());
  }
  rkhost::control::ClearCaptured();

  // Two hosts write the same items with bytes of their own: a file mixed by
  // both fails its check. Each exits 0 only if none did and nothing was shown.
  Child purger = Spawn({root.Path(), "1", "share", "1500", "1"});
  Child other = Spawn({root.Path(), "2", "share", "1500", "0"});
  const std::string purgerSays = ReadLine(purger.out, 60000), otherSays = ReadLine(other.out, 60000);
  EXPECT_EQ(Reap(purger), 0) << purgerSays;
  EXPECT_EQ(Reap(other), 0) << otherSays;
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

}  // namespace
