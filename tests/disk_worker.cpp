// A host process for processes_test.cpp: enters, checks in (writing), reads
// back, changes, discards and frees CheckedStuff items on several threads,
// with a disk cache below ROOT.
//   disk_worker ROOT SEED crash           works until killed; prints "ready" once working,
//                                         and exits 2 at the first bad read-back
//   disk_worker ROOT SEED share MS PURGE  works MS milliseconds (purging halfway if PURGE
//                                         is 1), then prints its counters; exits 0 when
//                                         nothing went wrong
//   disk_worker FILE 0 hold               creates FILE as a cache-file writer does and
//                                         holds it, printing "ready", until killed
#include "support/disk_worker.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "plinth/native.h"
#include "plinth/text.h"
#include "support/checked_stuff.h"

namespace {

using rktest::CheckedStuff;
using namespace rktest::worker;

struct Counters {
  std::atomic<int> writesLate{0}, unexpected{0};
  bool purges = false;            // this host purges halfway
  std::atomic<bool> late{false};  // past the halfway mark, and past the purge if this host purges
};

void Work(int seed, std::chrono::steady_clock::time_point end, std::chrono::steady_clock::time_point half,
          bool crashMode, bool purge, Counters& c) {
  const auto bag = RK_GlobalBag();
  std::mt19937 rng(static_cast<unsigned>(seed));
  const std::uint32_t variant = static_cast<std::uint32_t>(seed);
  bool purged = !purge;
  const auto fail = [&](const char* what) {
    if (crashMode) {
      std::fprintf(stderr, "disk_worker: %s\n", what);
      std::_Exit(2);
    }
    c.unexpected.fetch_add(1);
  };
  // A slow disk may let the time pass without a late write: the work goes
  // on, for a while, until there is one.
  const auto giveUp = end + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end ||
         (!crashMode && c.writesLate.load() == 0 && std::chrono::steady_clock::now() < giveUp)) {
    if (!c.purges && !c.late.load() && std::chrono::steady_clock::now() > half) c.late.store(true);
    const int g = static_cast<int>(rng() % kGuids);
    const std::uint32_t gen = rng() % 2;
    const int op = static_cast<int>(rng() % 100);
    const auto request = CheckedStuff::Make(GuidOf(g), SizeOf(g, gen), gen, 0, false);
    try {
      if (!purged && std::chrono::steady_clock::now() > half) {
        bag->PurgeAllDiskCaches([](int, int) {});
        purged = true;
        c.late.store(true);
      } else if (op < 30) {
        CheckedStuff::Make(GuidOf(g), SizeOf(g, gen), gen, variant)
            ->AddToBagAndSortDir(bag, boost::posix_time::milliseconds(20));
      } else if (op < 70) {
        RK_ScCheckout receipt;
        if (receipt.FindAndCheckout(request.get(), RK_Checkout_ReadOnly)) {
          auto* item = static_cast<CheckedStuff*>(receipt.GetStuff());
          if (!item->Valid()) fail("a checked-out item holds bytes that fail their check");
          const int flags[] = {0, RK_Checkin_FreeMemory, RK_Checkin_WriteNow, RK_Checkin_KeepLastUse};
          const int flag = flags[rng() % 4];
          const boost::intrusive_ptr<RK_Stuff> keep(item);
          const bool hadFile = !item->GetDiskCacheFile().IsEmpty();  // under the cache lock
          receipt.Checkin(flag, {});
          if (flag == RK_Checkin_WriteNow && !hadFile && !item->GetDiskCacheFile().IsEmpty() && c.late.load())
            c.writesLate.fetch_add(1);
        }
      } else if (op < 80) {
        RK_ScCheckout receipt;
        if (receipt.FindAndCheckout(request.get(), 0)) {
          auto* item = static_cast<CheckedStuff*>(receipt.GetStuff());
          item->SetPayload(CheckedStuff::Bytes(GuidOf(g), SizeOf(g, gen), gen, variant + 100));
          receipt.Checkin(0, boost::posix_time::milliseconds(20));
        }
      } else if (op < 85) {
        RK_ScCheckout receipt;
        if (receipt.FindAndCheckout(request.get(), RK_Checkout_ReadOnly | RK_Checkout_DontRead))
          receipt.Checkin(RK_Checkin_Discard, {});
      } else if (op < 95) {
        bag->FreeUpSomeMemory(1 << 16);
      } else {
        RK_GlobalSortDir()->ScanDiskCacheDir();
      }
    } catch (int code) {
      if (code != RK_ModuleErrorCheckout) fail("an error other than a check-out conflict");
    }
    if (CheckedStuff::badReads.load() != 0) fail("a read-back failed its check");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 64;
  const std::string root = argv[1], mode = argv[3];
  const int seed = std::atoi(argv[2]);
  if (mode == "hold") {
    const auto writer = plinth::native::CreateForUnbufferedWrite(plinth::utility::UTF8to16(root));
    std::printf("ready %d\n", writer.fd >= 0);
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  const bool crashMode = mode == "crash";
  const int ms = crashMode ? 1000000000 : std::atoi(argv[4]);
  const bool purge = !crashMode && argc > 5 && std::string(argv[5]) == "1";

  rkhost::control::MakeCurrentThreadMain();
  rkhost::control::UseTestClock(true);
  Start(root);
  std::atomic<bool> stop{false};
  // Read-backs pause background writes for 3 seconds of the test clock:
  // the clock moves on quickly, so writes go on between them, and once more
  // after the work stops, so that no write stays paused.
  std::thread clock([&] {
    for (bool last = false; !last; std::this_thread::sleep_for(std::chrono::milliseconds(2))) {
      last = stop.load();
      rkhost::control::AdvanceTestClock(3000);
      RK_TEST_RunResumeCheckNow();
    }
  });
  if (crashMode) {
    std::printf("ready\n");
    std::fflush(stdout);
  }
  Counters c;
  c.purges = purge;
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back(Work, seed * kThreads + t, now + std::chrono::milliseconds(ms),
                         now + std::chrono::milliseconds(ms / 2), crashMode, purge && t == 0, std::ref(c));
  for (std::thread& t : threads) t.join();
  stop.store(true);
  clock.join();
  RK_TEST_BackgroundExecutor()->WaitUntilIdle();

  // What a user would have been shown.
  int shown = 0;
  const rkhost::control::Captured captured = rkhost::control::Snapshot();
  for (const auto& r : captured.errorReports) shown += r.suppressed ? 0 : 1;
  for (const auto& r : captured.exceptionReports) shown += r.suppressed ? 0 : 1;
  shown += static_cast<int>(captured.verifications.size());
  std::printf("writesLate=%d badReads=%d unexpected=%d shown=%d\n", c.writesLate.load(),
              CheckedStuff::badReads.load(), c.unexpected.load(), shown);
  RK_StopAllAsyncWork();
  RK_Death();
  return CheckedStuff::badReads.load() == 0 && c.unexpected.load() == 0 && shown == 0 ? 0 : 1;
}
