// The module is born on a main thread with nothing captured and dies after
// each test.
#pragma once

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/control.h"
#include "plinth/debug.h"
#include "rkcache/rkcache.h"
#include "support/test_access.h"
#include "support/test_stuff.h"

namespace rktest {

// The int f throws, or -1 if it throws nothing.
template <class F>
int ThrownCode(F&& f) {
  try {
    f();
  } catch (int code) {
    return code;
  }
  return -1;
}

using Verification = std::pair<int, std::string>;
std::vector<Verification> Verifications();
// The captured error reports' texts; each must carry group 0x3A0000 and
// `number` (2: internal errors, 8: the disk cache folder).
std::vector<std::string> ReportDetails(int number = 2);
// Runs f on a new thread, marked as a render thread or not.
template <class F>
void OnThread(bool render, F&& f) {
  std::thread([&] {
    rkhost::control::SetCurrentThreadIsRenderThread(render);
    f();
  }).join();
}

// Runs f(0) ... f(n - 1) on n threads at once; returns when all have ended.
template <class F>
void RunThreads(int n, const F& f) {
  std::vector<std::thread> threads;
  for (int t = 0; t < n; ++t) threads.emplace_back(f, t);
  for (std::thread& t : threads) t.join();
}

// The trace lines written, on any thread, while it lives.
class TraceLines {
 public:
  TraceLines() {
    plinth::debug::SetTraceSink([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
    });
  }
  ~TraceLines() { plinth::debug::SetTraceSink({}); }
  // The lines written since the last Take.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  template <class T>
  boost::intrusive_ptr<T> Enter(boost::intrusive_ptr<T> item,
                                const boost::posix_time::time_duration& computeTime = {}) {
    item->AddToBagAndSortDir(bag, computeTime);
    return item;
  }
  TestStuffPtr Make(const std::string& name, std::uint32_t size = 1000, bool inMemory = true,
                    bool track = false) const {
    return TestStuff::Make(size, inMemory, track, journal, name);
  }
  // Checks the item out with checkoutFlags and in again with checkinFlags.
  static void Cycle(RK_Stuff& item, int checkoutFlags, int checkinFlags,
                    const boost::posix_time::time_duration& computeTime = {}) {
    ASSERT_EQ(item.Checkout(checkoutFlags), RK_CheckoutResult_CheckedOut);
    item.Checkin(checkinFlags, computeTime);
  }
  std::vector<RK_Stuff*> Order() const { return RK_TEST_Access::Order(*bag); }
  std::vector<RK_Stuff*> Group(const RK_Stuff& key) const { return RK_TEST_Access::Group(*dir, key); }
  bool Indexed(const RK_Stuff& item) const;

  boost::shared_ptr<RK_Bag> bag;
  boost::shared_ptr<RK_SortDir> dir;
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
};

}  // namespace rktest
