// The host services: error reports, quiet errors, exceptions and the logger;
// the tracked-memory statistic and the millisecond clock; message tables,
// text conversion and string copies. Thread marks and verifications are
// tested where the module uses them, the computer name's override where the
// disk cache folder is named, the test clock through the write pacing.
#include <gtest/gtest.h>

#include <chrono>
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
  // The standard library's steady clock is the system's monotonic clock
  // (CLOCK_MONOTONIC, or the performance counter on Windows).
  const auto systemMs = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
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

// A small message table laid out as a module lays out its own: entries,
// then a terminator with a null text and slots -1, -1, 0. (Translator notes
// are cut off: CheckoutTest and LayoutTest read the module's own texts.)
HK_LStrEntry g_entries[] = {
    {"$$$/T/LStr/0000=zero", {0, 0, 0}},
    {"$$$/T/LStr/0001=a=b keeps its second equals sign", {0, 0, 0}},
    {nullptr, {-1, -1, 0}},
    // Beyond the terminator: not part of the table even if a count says so.
    {"$$$/T/LStr/0003=stale", {0, 0, 0}},
};
HK_LStrCacheRec g_table{"T", 3, g_entries};
HK_LStrCacheRec g_overcounted{"T", 4, g_entries};

TEST(HostStrings, MessageTableLookup) {
  EXPECT_EQ("a=b keeps its second equals sign", HK_ZLookupLStrCache(&g_table, 1, 0, 0));
  // The terminator and anything outside the table give "".
  for (int i : {2, -1, 1 << 30}) EXPECT_EQ("", HK_ZLookupLStrCache(&g_table, i, 0, 0)) << i;
  EXPECT_EQ("", HK_ZLookupLStrCache(&g_overcounted, 3, 0, 0));
}

TEST(HostStrings, Utf8AndUtf16ConversionsThrowingAndReplacing) {
  EXPECT_EQ(u"Match", plinth::ustring(HK_AsciiToUTF16String("Match").c_str()));
  EXPECT_THROW(HK_AsciiToUTF16String("caf\xC3\xA9"), std::invalid_argument);

  // A bad byte becomes U+FFFD and the characters after it are kept.
  EXPECT_EQ(u"a\uFFFDb", plinth::ustring(HK_MBToUTF16String((std::string("a\xFF") + "b").c_str()).c_str()));
  EXPECT_EQ(u"\uFFFD(x", plinth::ustring(HK_MBToUTF16String("\xC3(x").c_str()));

  HK_UTF16String lone(u"ab");
  lone.insert(lone.begin() + 1, char16_t(0xD800));
  EXPECT_THROW(HK_UTF16ToMBString(lone, false), std::invalid_argument);
  EXPECT_EQ(std::string("a\xEF\xBF\xBD") + "b", HK_UTF16ToMBString(lone, true));
}

// The module copies the computer name into a 64-byte buffer.
TEST(HostStrings, CopiesCutToFitWithoutSplittingACharacter) {
  char buffer[8];
  EXPECT_EQ(0, HK_CopyString("This Computer", 8, buffer));
  EXPECT_STREQ("This Co", buffer);
  // "Ab" + two-byte "\u00e9" into 4 bytes: the half character is left out.
  EXPECT_EQ(0, HK_CopyString("Ab\xC3\xA9", 4, buffer));
  EXPECT_STREQ("Ab", buffer);
  EXPECT_EQ(HK_ErrBadParameter, HK_CopyString("abc", 0, buffer));
}

}  // namespace
