// vx::rk::ReadAheadInfo: the flag per thread kind, the skip interval, the
// display time, and the cancel callbacks in key order.
#include <chrono>
#include <future>
#include <stdexcept>

#include "support/module_fixture.h"

using vx::rk::ReadAheadInfo;

namespace {

// The instance is process-wide: every test leaves it off, at interval 1 and
// with none of its keys registered.
class ReadAhead : public ::testing::Test {
 protected:
  void SetUp() override { info_ = ReadAheadInfo::Get(); }
  void TearDown() override {
    for (char& key : keys_) info_->UnRegisterCancelOutstandingRequestsCallback(&key);
    info_->SetDoReadAhead(false);
  }
  void* Key(int i) { return &keys_[i]; }
  void Register(int key, int tag) {
    info_->RegisterCancelOutstandingRequestsCallback(Key(key), [this, tag] { calls_.push_back(tag); });
  }
  bool OnRenderThread() {
    bool result = true;
    rktest::OnThread(true, [&] { result = info_->DoReadAhead(); });
    return result;
  }

  boost::shared_ptr<ReadAheadInfo> info_;
  char keys_[6] = {};
  std::vector<int> calls_;
};

}  // namespace

TEST_F(ReadAhead, FlagCountsOnlyOnRenderThreadsAndEverySwitchResetsTheSkipInterval) {
  info_->SetReadAheadSkipInterval(4);
  info_->SetDoReadAhead(true);
  EXPECT_EQ(info_->GetReadAheadSkipInterval(), 1);
  EXPECT_TRUE(OnRenderThread());
  EXPECT_FALSE(info_->DoReadAhead());  // the main thread
  EXPECT_FALSE(std::async(std::launch::async, [&] { return info_->DoReadAhead(); }).get());
  info_->SetDoReadAhead(false);  // resets the interval too, as the callbacks see
  EXPECT_FALSE(OnRenderThread());

  EXPECT_FALSE(info_->GetActualDisplayTime(nullptr));  // values are read back in the concurrency test
}

TEST_F(ReadAhead, SwitchingOffCallsEachCallbackOnceInKeyOrderUntilOneFails) {
  for (int i : {3, 0, 5, 1, 4}) Register(i, i);  // keys are ordered by address
  Register(4, 40);                               // replaces
  info_->UnRegisterCancelOutstandingRequestsCallback(Key(5));
  info_->RegisterCancelOutstandingRequestsCallback(nullptr, [this] { calls_.push_back(-1); });  // ignored
  // A callback may use the instance, even to unregister itself.
  int seenInterval = 0;
  info_->RegisterCancelOutstandingRequestsCallback(Key(2), [&] {
    calls_.push_back(2);
    seenInterval = ReadAheadInfo::Get()->GetReadAheadSkipInterval();
    info_->UnRegisterCancelOutstandingRequestsCallback(Key(2));
  });
  info_->SetDoReadAhead(true);
  EXPECT_TRUE(calls_.empty());  // switching on calls nothing
  info_->SetReadAheadSkipInterval(5);
  info_->SetDoReadAhead(false);
  EXPECT_EQ(calls_, (std::vector<int>{0, 1, 2, 3, 40}));
  EXPECT_EQ(seenInterval, 1);

  // The other registrations stay for the next switch off; there a callback's
  // error ends the walk and reaches the caller.
  info_->RegisterCancelOutstandingRequestsCallback(Key(3), [this] {
    calls_.push_back(3);
    throw std::runtime_error("cancel failed");
  });
  calls_.clear();
  info_->SetDoReadAhead(true);
  info_->SetReadAheadSkipInterval(3);
  EXPECT_THROW(info_->SetDoReadAhead(false), std::runtime_error);
  EXPECT_EQ(calls_, (std::vector<int>{0, 1, 3}));
  // Flag and interval were already switched when the callbacks ran.
  EXPECT_FALSE(OnRenderThread());
  EXPECT_EQ(info_->GetReadAheadSkipInterval(), 1);
  // The lock was released: another thread can register at once.
  auto registered = std::async(std::launch::async, [&] { Register(3, 3); });
  ASSERT_EQ(registered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}
