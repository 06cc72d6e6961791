// The tracked-memory statistic and the millisecond clock. The test clock is
// tested through the write pacing that runs on it.
#include <gtest/gtest.h>

#include <ctime>

#include "host/control.h"
#include "host/hk.h"

namespace ctl = rkhost::control;

namespace {

struct Base : HK_MemTrackedObject {
  virtual ~Base() = default;
};
struct Large : Base {
  char payload[5000];
};

std::uint64_t Stat() {
  std::uint64_t value = 0;
  EXPECT_EQ(0, HK_GetMemoryStat(HK_MemStatItemBytes, &value));
  return value;
}

TEST(HostMemory, TrackedObjectsMoveTheStatisticByTheirWholeSizeAndNeverBelowZero) {
  const std::uint64_t start = Stat();
  Base* large = new Large;
  EXPECT_EQ(start + sizeof(Large), Stat());
  delete large;  // through the base: the size of the whole object
  EXPECT_EQ(start, Stat());

  large = new Large;
  ctl::SetMemoryStat(10);
  delete large;  // frees more than the statistic holds
  EXPECT_EQ(0u, Stat());
  HK_TrackBytes(7);  // counts from zero, not from a wrapped value
  EXPECT_EQ(7u, Stat());
}

TEST(HostClock, MillisecondsSinceBootAreTheSystemsMonotonicClock) {
  const auto systemMs = [] {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000u +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
  };
  std::uint64_t ms = 0;
  const std::uint64_t before = systemMs();
  ASSERT_EQ(0, HK_MillisecondsSinceBoot(&ms));
  EXPECT_LE(before, ms);
  EXPECT_GE(systemMs(), ms);
  // The test clock, switched off again, leaves no trace.
  ctl::UseTestClock(true);
  ctl::SetTestClock(1000);
  ctl::UseTestClock(false);
  ASSERT_EQ(0, HK_MillisecondsSinceBoot(&ms));
  EXPECT_LE(before, ms);
}

}  // namespace
