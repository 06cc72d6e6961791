// vx::rk::ReadAheadInfo from many threads: one instance, whole display
// times, and callbacks registered while another thread switches off.
#include "support/module_fixture.h"

using vx::rk::ReadAheadInfo;

// The owners' first Get races the others': all get one instance. The
// display time is copied without a lock; under ThreadSanitizer the owners'
// reads against the switcher's sets show the copy race-free, everywhere that
// no copy is torn.
TEST(ReadAheadMt, OneInstanceWholeDisplayTimesAndRegistrationsWaitWhileCallbacksRun) {
  constexpr int kOwners = 4;
  constexpr int kRounds = 300;
  char keys[kOwners] = {};
  std::vector<ReadAheadInfo*> seen(kOwners, nullptr);
  // Two values whose halves differ: a torn copy would mix them (or 0, unset).
  const T_Time a{0x1111111122222222LL};
  const T_Time b{0x3333333344444444LL};
  std::atomic<int> calls{0}, ready{0}, torn{0};
  std::atomic<bool> stop{false};

  std::thread switcher([&] {
    while (ready.load() < kOwners) std::this_thread::yield();
    boost::shared_ptr<ReadAheadInfo> info = ReadAheadInfo::Get();
    for (int i = 0; !stop.load(); ++i) {
      info->SetActualDisplayTime(i % 2 ? &a : &b);
      info->SetDoReadAhead(true);
      info->SetDoReadAhead(false);
    }
  });
  rktest::RunThreads(kOwners, [&](int t) {
    ++ready;
    while (ready.load() < kOwners) std::this_thread::yield();
    boost::shared_ptr<ReadAheadInfo> info = ReadAheadInfo::Get();
    seen[t] = info.get();
    for (int i = 0; i < kRounds; ++i) {
      T_Time read{0};
      info->GetActualDisplayTime(&read);
      if (read.value != a.value && read.value != b.value && read.value != 0) ++torn;
      info->RegisterCancelOutstandingRequestsCallback(&keys[t], [&calls] { ++calls; });
      info->UnRegisterCancelOutstandingRequestsCallback(&keys[t]);
    }
    info->RegisterCancelOutstandingRequestsCallback(&keys[t], [&calls] { ++calls; });
  });
  stop = true;
  switcher.join();

  boost::shared_ptr<ReadAheadInfo> info = ReadAheadInfo::Get();
  for (ReadAheadInfo* p : seen) EXPECT_EQ(p, info.get());
  EXPECT_EQ(torn.load(), 0);
  // All owners ended registered: one more switch off calls each once.
  calls = 0;
  info->SetDoReadAhead(false);
  EXPECT_EQ(calls.load(), kOwners);
  for (char& key : keys) info->UnRegisterCancelOutstandingRequestsCallback(&key);
}
