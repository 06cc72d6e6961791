// A profile log and reference counting.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/intrusive_ptr.hpp>
#include <chrono>
#include <thread>

#include "plinth/debug.h"
#include "plinth/refcounted.h"

namespace {

using namespace plinth::debug;
using plinth::utility::RefCountedObject;

// The module's scopes are tested through the module; here what a log keeps.
TEST(PlinthProfiler, LogsKeepTheRecentIntervalsAndReportThem) {
  auto log = CodeProfilerManager::Get().CreateNewProfileDataLog("VX.render.RK_Stuff::Checkout", 6);
  {
    CodeProfiler p(log);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(log->Max(), std::chrono::milliseconds(1));
  for (std::size_t i = 0; i < ProfileDataLog::kKeep + 10; ++i) log->Record(std::chrono::nanoseconds(i));
  // Only the most recent kKeep intervals, oldest first; the count is of all.
  const auto kept = log->Intervals();
  const std::size_t keep = ProfileDataLog::kKeep;  // read, not referred to: a DLL exports no inline data
  ASSERT_EQ(kept.size(), keep);
  EXPECT_EQ(kept.front(), std::chrono::nanoseconds(10));
  EXPECT_EQ(kept.back(), std::chrono::nanoseconds(ProfileDataLog::kKeep + 9));
  const std::string report = CodeProfilerManager::Get().Report();
  EXPECT_NE(report.find("VX.render.RK_Stuff::Checkout volume=6 count=" +
                        std::to_string(ProfileDataLog::kKeep + 11) + " "),
            std::string::npos)
      << report;
}

// Its destructor takes and drops a reference to itself, as an item's
// destructor that passes itself to a helper does: 0 -> 1 -> 0 must not
// delete it again. (Plain counting is every item's daily work.)
class SelfTouching : public RefCountedObject {
 public:
  explicit SelfTouching(std::atomic<int>& deletions) : deletions_(deletions) {}
  ~SelfTouching() override {
    boost::intrusive_ptr<const SelfTouching> self(this);
    ++deletions_;
  }

 private:
  std::atomic<int>& deletions_;
};

TEST(PlinthRefCounted, AReferenceTakenInTheDestructorDoesNotDeleteAgain) {
  std::atomic<int> deletions{0};
  { boost::intrusive_ptr<SelfTouching> p(new SelfTouching(deletions)); }
  EXPECT_EQ(deletions.load(), 1);
}

}  // namespace
