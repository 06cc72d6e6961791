// The test hooks of include/rkcache/testing.h. They run the same trace and
// profiler code the module's own call sites run.
#include "rkcache/testing.h"

#include <boost/thread/lock_guard.hpp>
#include <stdexcept>

#include "diskcache/cachefile.h"
#include "diskcache/layout.h"
#include "diskcache/pacing.h"
#include "diskcache/scan.h"
#include "frame/globals.h"
#include "frame/profile.h"
#include "frame/trace.h"

// Maps each known site to one fixed trace category and level, so a test reaches exactly the trace
// a module call site would emit; the text goes in as a "%s" argument, so percent signs in it are
// printed as they are and not read as format directives.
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
      // Any other site number ends here, and nothing is traced.
      throw std::invalid_argument("RK_TEST_TraceSite: unknown site");
  }
}

void RK_TEST_ProfileScope(int scope) {
  // Valid ids run from 0 to RKp_Profile_Count - 1; a value equal to the count is also rejected.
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

// Does nothing when there is no resume executor. Otherwise it first brings delayed tasks forward
// and then waits for the executor to go idle, so the resume check has run by the time this
// returns.
void RK_TEST_RunResumeCheckNow() {
  if (const auto executor = RKp_ResumeExecutor()) {
    executor->ExpediteDelayed();
    executor->WaitUntilIdle();
  }
}

void RK_TEST_SetScanTimeSlack(std::int64_t ms) {
  RK_G_fileTimeSlackMs.store(ms);
}

void RK_TEST_SetWritesSuspended(bool suspended) {
  // The flag is stored as the integer 1 or 0.
  RK_G_writesSuspended.store(suspended ? 1 : 0);
}

bool RK_TEST_ResumeCheckPending() {
  const auto queue = RKp_ResumeWritesQueue();
  // Reports false when there is no resume queue at all.
  return queue && queue->IsPending();
}

void RK_TEST_WithWriteControlLockHeld(const boost::function<void()>& f) {
  // The mutex is recursive, so f may take the write control lock again on this thread. lock_guard
  // releases it even if f throws.
  boost::lock_guard<boost::recursive_mutex> lock(RK_G_writeControlLock);
  f();
}

std::uint32_t RK_TEST_CacheLockHolds() {
  // Gives how deep the calling thread holds the cache lock: 0 when it does not hold it, and 2
  // after two nested RK_ScCacheLock guards.
  return RK_G_cacheLock.HoldsOfThisThread();
}

std::int64_t RK_TEST_MinVolumeFreeSpace() {
  return RK_G_minVolumeFreeSpace.load();
}
double RK_TEST_ProclivityMultiplier() {
  return RK_G_proclivityMultiplier.load();
}
double RK_TEST_SpeedAverageCap() {
  return RK_G_speedAverageCap.load();
}

// ---- Cache files ----

plinth::ustring RK_TEST_DiskCacheFileName(const plinth::utility::Guid& guid, const plinth::ustring& matchName,
                                          std::uint32_t version, const RK_HeaderBytes& header) {
  return RKp_DiskCacheFileName(RKp_CacheFileName{guid, matchName, version, header});
}

void RK_TEST_ParseDiskCacheFileName(const plinth::ustring& name, plinth::utility::Guid& guid,
                                    plinth::ustring& matchName, std::uint32_t& version,
                                    RK_HeaderBytes& header) {
  // The outputs are written only after parsing returns, so a parse that throws leaves all four
  // untouched.
  RKp_CacheFileName parts = RKp_ParseDiskCacheFileNameText(name);
  guid = parts.guid;
  matchName = parts.matchName;
  version = parts.version;
  header = parts.header;
}

void RK_TEST_ParseDiskCacheFile(const plinth::filesupport::File& file) {
  plinth::ustring matchName;
  plinth::utility::Guid guid;
  RK_HeaderBytes header;
  // The parsed parts are thrown away: the call is made only for whatever the parser does or throws
  // on this file.
  RKp_ParseDiskCacheFileName(file, matchName, guid, header);
}

std::uint32_t RK_TEST_SectorSize() {
  return RKp_CurrentSectorSize();
}
void RK_TEST_ChooseSectorSize(std::uint32_t bytes) {
  RKp_ChooseSectorSize(bytes);
}
