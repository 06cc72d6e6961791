// Test hooks of the module: reach internal trace sites, profiler scopes and
// the background executor from the project's own test suites. Not part of
// the host interface: rkcache.h does not include this header and it is not
// installed.
#pragma once

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>

#include "plinth/files.h"
#include "plinth/guid.h"
#include "plinth/threads.h"
#include "rkcache/export.h"
#include "rkcache/types.h"

// The module's trace sites, one per category and level it traces at.
enum RK_TEST_TraceSiteId {
  RK_TEST_Trace_Stuff10 = 0,     // "RK_Stuff", level 10
  RK_TEST_Trace_DiskCache5 = 1,  // "DiskCache", level 5
  RK_TEST_Trace_DiskCache6 = 2,  // "DiskCache", level 6
};

// Passes `text` through the given site as a trace of `operation`, exactly as
// the module's own sites do. Throws std::invalid_argument for an unknown site.
RK_EXPORT void RK_TEST_TraceSite(int site, const char* operation, const char* text);

// Opens and closes the profiler scope with the given index (the order of the
// eight scopes: SortDir::AddStuff, Stuff::Checkin, Stuff::Checkout,
// SortDir::FindAndCheckout, Bag::GetCacheSizesInBytes, Stuff::PrepAndRead,
// Stuff::PrepAndWrite, SortDir::RemoveStuff). Throws std::invalid_argument
// for an index outside 0..7.
RK_EXPORT void RK_TEST_ProfileScope(int scope);

// The module's background executor; empty before RK_Birth and after
// RK_StopAllAsyncWork.
RK_EXPORT boost::shared_ptr<plinth::threads::AsyncThreadedExecutor> RK_TEST_BackgroundExecutor();

// ---- Write pacing and the disk-speed average ----
// Runs the resume check of paused background writes once, as the resume
// queue's job does.
RK_EXPORT void RK_TEST_CheckResumeBackgroundWrites();
// Offers one disk-speed sample, as a cache-file write or read does.
RK_EXPORT void RK_TEST_OfferDiskSpeedSample(bool isWrite, std::uint32_t bytes, double seconds);
RK_EXPORT double RK_TEST_DiskSpeedAverage();
RK_EXPORT std::int64_t RK_TEST_DiskSpeedSamples();
RK_EXPORT void RK_TEST_SetSpeedAverageCap(double cap);
RK_EXPORT void RK_TEST_SetProclivityMultiplier(double multiplier);
// When background writes were last deprioritised (host milliseconds).
RK_EXPORT std::uint64_t RK_TEST_LastDeprioritizeTime();
// Runs a queued resume check of paused background writes now (without its
// second's delay) and returns once it has run.
RK_EXPORT void RK_TEST_RunResumeCheckNow();
// How long before the previous scan began a file may have been created and
// still be looked at again (milliseconds; 2000 unless set).
RK_EXPORT void RK_TEST_SetScanTimeSlack(std::int64_t ms);
// Marks background disk work suspended (as a purge does) or not.
RK_EXPORT void RK_TEST_SetWritesSuspended(bool suspended);
// Whether a resume check of paused background writes is queued.
RK_EXPORT bool RK_TEST_ResumeCheckPending();
// Runs f on the calling thread while it holds the write-control lock (as a
// purge or a deprioritising thread does).
RK_EXPORT void RK_TEST_WithWriteControlLockHeld(const boost::function<void()>& f);
// How many RK_ScCacheLock guards the calling thread holds.
RK_EXPORT std::uint32_t RK_TEST_CacheLockHolds();
// The values the disk cache settings read from the host's preferences.
RK_EXPORT std::int64_t RK_TEST_MinVolumeFreeSpace();
RK_EXPORT double RK_TEST_ProclivityMultiplier();
RK_EXPORT double RK_TEST_SpeedAverageCap();

// ---- Cache files ----
// The cache file name for these parts (throws as the writer does).
RK_EXPORT plinth::ustring RK_TEST_DiskCacheFileName(const plinth::utility::Guid& guid,
                                                    const plinth::ustring& matchName, std::uint32_t version,
                                                    const RK_HeaderBytes& header);
// Reads a cache file name as the scan does, without the version check
// (throws std::invalid_argument for a malformed name).
RK_EXPORT void RK_TEST_ParseDiskCacheFileName(const plinth::ustring& name, plinth::utility::Guid& guid,
                                              plinth::ustring& matchName, std::uint32_t& version,
                                              RK_HeaderBytes& header);
// The same with the check against the global bag's version (throws 9).
RK_EXPORT void RK_TEST_ParseDiskCacheFile(const plinth::filesupport::File& file);
// The sector size cache files are written with (0 before the first); and,
// before the first, a choice of it.
RK_EXPORT std::uint32_t RK_TEST_SectorSize();
RK_EXPORT void RK_TEST_ChooseSectorSize(std::uint32_t bytes);
