// The test hooks of include/rkcache/testing.h. They run the same trace and
// profiler code the module's own call sites run.
#include "rkcache/testing.h"

#include <stdexcept>

#include "diskcache/pacing.h"
#include "frame/globals.h"
#include "frame/profile.h"
#include "frame/trace.h"

void RK_TEST_TraceSite(int site, const char* operation, const char* text) {
  switch (site) {
    case RK_TEST_Trace_Stuff10:
      RK_TRACE("RK_Stuff", 10, operation, "%s", text);
      return;
    case RK_TEST_Trace_DiskCache5:
      RK_TRACE("DiskCache", 5, operation, "%s", text);
      return;
    case RK_TEST_Trace_DiskCache6:
      RK_TRACE("DiskCache", 6, operation, "%s", text);
      return;
    default:
      throw std::invalid_argument("RK_TEST_TraceSite: unknown site");
  }
}

void RK_TEST_ProfileScope(int scope) {
  if (scope < 0 || scope >= RKp_Profile_Count)
    throw std::invalid_argument("RK_TEST_ProfileScope: unknown scope");
  RK_PROFILE_SCOPE(static_cast<RKp_ProfileScopeId>(scope));
}

boost::shared_ptr<plinth::threads::AsyncThreadedExecutor> RK_TEST_BackgroundExecutor() {
  return RKp_BackgroundExecutor();
}

// ---- Write pacing and the disk-speed average ----

void RK_TEST_CheckResumeBackgroundWrites() {
  RKp_CheckResumeBackgroundWrites();
}

void RK_TEST_OfferDiskSpeedSample(bool isWrite, std::uint32_t bytes, double seconds) {
  RKp_OfferDiskSpeedSample(isWrite, bytes, seconds);
}

double RK_TEST_DiskSpeedAverage() {
  return RK_G_diskSpeedAverage.load();
}
std::int64_t RK_TEST_DiskSpeedSamples() {
  return RK_G_diskSpeedSamples.load();
}
void RK_TEST_SetSpeedAverageCap(double cap) {
  RK_G_speedAverageCap.store(cap);
}
void RK_TEST_SetProclivityMultiplier(double multiplier) {
  RK_G_proclivityMultiplier.store(multiplier);
}
std::uint64_t RK_TEST_LastDeprioritizeTime() {
  return RK_G_lastDeprioritizeTime.load();
}
