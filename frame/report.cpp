// Error reporting: user-visible errors, failed verifications, quiet-error
// brackets. Every subsystem reports through these, so the patterns live here.
#include "frame/report.h"

#include <boost/config.hpp>

#include "rkcache/errors.h"

namespace {

// Out of the throwing function on purpose: a function that leaves by an
// exception without a cleanup to run never gives back AddressSanitizer's
// stand-in for its stack frame, and a render thread that meets conflicts
// all day would fill those up and crawl. The throwing function keeps no
// local in memory, so it has no such frame.
BOOST_NOINLINE void ReportUserError(int messageIndex) {
  // The number 2 is what every check-out error passes: it is also the index
  // of "internal structure damaged". The detail names what went wrong.
  const std::string detail = HK_ZLookupLStrCache(RK_G_zref, messageIndex, 0, 0);
  HKp_ReportErrString(RK_ErrorGroup, 2, detail.c_str());
}

}  // namespace

void RKp_ThrowUserError(int code, int messageIndex) {
  // Only the main thread may put up a report; render and background threads
  // just throw, and their callers decide what the user sees.
  if (HK_IsOnMainThread()) ReportUserError(messageIndex);
  throw code;
}

void RKp_FailVerification(int number, const char* message) {
  HK_ReportFailedVerification(nullptr, number, nullptr, message);
  throw static_cast<int>(RK_InternalErrorCode);
}

RKp_ScQuietErrors::RKp_ScQuietErrors() {
  const int status = HK_StartQuietErrorsOnCurrentThread(true);
  // Nothing was started, so no end call is owed: the destructor does not run.
  if (status != 0) throw status;
}

RKp_ScQuietErrors::~RKp_ScQuietErrors() {
  HK_EndQuietErrorsOnCurrentThread();
}
