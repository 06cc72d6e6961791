// Error reports, quiet errors, exceptions and the logger of the host
// services. Thread marks and verifications are tested where the module
// uses them.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/control.h"
#include "host/hk.h"

namespace ctl = rkhost::control;

namespace {

class HostServices : public ::testing::Test {
 protected:
  void SetUp() override { ctl::ClearCaptured(); }
  void TearDown() override {
    ctl::FailStartQuietErrors(0);
    ctl::SetLogLevel(10);
    ctl::SetLogSink({});
    while (HK_AreErrorsQuietOnCurrentThread()) HK_EndQuietErrorsOnCurrentThread();
    ctl::ClearCaptured();
  }
};

// Quiet errors nest (the innermost bracket decides), and a bracket that
// failed to start owes no end: the module's scoped brackets rely on both.
// That they belong to one thread is checked in the concurrency test.
TEST_F(HostServices, QuietErrorsNestAndSuppressReportsAndExceptions) {
  HKp_ReportErrString(0x3A0000, 2, "internal structure damaged");
  EXPECT_EQ(HK_ErrOutOfMemory, HK_TranslateAndReportException(std::bad_alloc()));
  ASSERT_EQ(0, HK_StartQuietErrorsOnCurrentThread(true));
  HKp_ReportErrString(0x3A0000, 8, "cannot resize or move disk cache");
  EXPECT_EQ(HK_ErrException, HK_TranslateAndReportException(std::runtime_error("disk full")));
  ASSERT_EQ(0, HK_StartQuietErrorsOnCurrentThread(false));
  EXPECT_FALSE(HK_AreErrorsQuietOnCurrentThread());
  HK_EndQuietErrorsOnCurrentThread();
  EXPECT_TRUE(HK_AreErrorsQuietOnCurrentThread());
  HK_EndQuietErrorsOnCurrentThread();
  EXPECT_FALSE(HK_AreErrorsQuietOnCurrentThread());
  HK_EndQuietErrorsOnCurrentThread();  // an end without a start changes nothing
  ASSERT_EQ(0, HK_StartQuietErrorsOnCurrentThread(true));
  EXPECT_TRUE(HK_AreErrorsQuietOnCurrentThread());
  HK_EndQuietErrorsOnCurrentThread();
  ctl::FailStartQuietErrors(0x1234);
  EXPECT_EQ(0x1234, HK_StartQuietErrorsOnCurrentThread(true));
  EXPECT_FALSE(HK_AreErrorsQuietOnCurrentThread());

  const ctl::Captured c = ctl::Snapshot();
  ASSERT_EQ(2u, c.errorReports.size());
  EXPECT_EQ("internal structure damaged", c.errorReports[0].detail);
  EXPECT_EQ(8, c.errorReports[1].number);
  ASSERT_EQ(2u, c.exceptionReports.size());
  EXPECT_EQ((std::vector<bool>{false, true, false, true}),
            (std::vector<bool>{c.errorReports[0].suppressed, c.errorReports[1].suppressed,
                               c.exceptionReports[0].suppressed, c.exceptionReports[1].suppressed}));
  EXPECT_EQ(std::vector<std::string>({std::bad_alloc().what(), "disk full"}), c.exceptions);
}

TEST_F(HostServices, LogFiltersByLevelAndSurvivesABrokenSink) {
  std::vector<std::string> written;
  ctl::SetLogSink([&](const std::string& line) { written.push_back(line); });
  ctl::SetLogLevel(5);
  JOT_Log(5, "RK", "Birth", "RK Birth");
  JOT_sprintf(6, "RK", "Noise", "filtered %s", "out");
  ASSERT_EQ(1u, written.size());
  EXPECT_NE(std::string::npos, written[0].find(" L5 RK Birth: RK Birth"));
  EXPECT_EQ(2u, ctl::Snapshot().logLines.size());  // captured, filtered or not

  ctl::SetLogSink([](const std::string&) { throw std::runtime_error("sink broken"); });
  EXPECT_NO_THROW(JOT_Log(0, "RK", "Tag", "still fine"));
}

}  // namespace
