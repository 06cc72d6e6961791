// Text conversions, Base64 and GUID text: one spelling each, and nothing
// ill-formed accepted, since cache file names are untrusted input. A
// profile log, and reference counting.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/intrusive_ptr.hpp>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "plinth/debug.h"
#include "plinth/guid.h"
#include "plinth/refcounted.h"
#include "plinth/text.h"

namespace {

using plinth::ustring;
using namespace plinth::debug;
using namespace plinth::utility;

TEST(PlinthText, UtfConversionsRoundTripAndRejectIllFormedInput) {
  const ustring mixed = u"Disk Cache - \u00e9\u4e2d\U0001F600";
  const std::string utf8 = UTF16to8(mixed);
  EXPECT_EQ(utf8, "Disk Cache - \xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80");
  EXPECT_EQ(UTF8to16(utf8), mixed);

  EXPECT_THROW(UTF16to8(u"a" + ustring(1, char16_t(0xDC00))), std::invalid_argument);  // lone surrogate
  EXPECT_THROW(UTF8to16("\xc3"), std::invalid_argument);                               // truncated sequence
  EXPECT_THROW(UTF8to16("a\xff"), std::invalid_argument);                              // never valid
}

TEST(PlinthText, Base64HasOneSpellingInTheStandardAlphabet) {
  // RFC 4648 vectors (no, one and two padding characters), and bytes whose
  // sextets are 62 and 63: '+' and '/', not a URL-safe form.
  const std::pair<std::string, const char*> vectors[] = {
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"\xFB\xFF", "+/8="}};
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(
        EncodeBinaryDataToUTF8String(reinterpret_cast<const unsigned char*>(plain.data()), plain.size()),
        encoded);
    const ByteVector back = DecodeBinaryDataFromUTF8String(encoded);
    EXPECT_EQ(std::string(back.begin(), back.end()), plain);
  }
  for (const char* bad : {
           "Zm9",       // length not a multiple of 4
           "Zm-v",      // '-' is not in the alphabet
           "Z===",      // too much padding
           "Zg==Zm9v",  // padding before the end
           "Zm9\n",     // whitespace
       })
    EXPECT_THROW(DecodeBinaryDataFromUTF8String(bad), std::invalid_argument) << bad;
}

TEST(PlinthGuid, OneCanonicalTextFormAndByteRoundTrip) {
  const Guid g(0x0123456789abcdefull, 0xfedcba9876543210ull);
  EXPECT_EQ(g.AsString(), u"01234567-89ab-cdef-fedc-ba9876543210");
  EXPECT_EQ(Guid::StringToGUID(g.AsString()), g);
  const auto bytes = g.GuidToBytes();
  EXPECT_EQ(bytes[0], 0x01);
  EXPECT_EQ(bytes[15], 0x10);
  EXPECT_EQ(Guid::FromBytes(bytes), g);
  for (const char16_t* bad : {
           u"01234567-89ab-cdef-fedc-ba987654321",     // one digit short
           u"01234567-89ab-cdef-fedc-ba987654321g",    // bad hex digit
           u"{01234567-89ab-cdef-fedc-ba9876543210}",  // braces
           u"012345678-9ab-cdef-fedc-ba9876543210",    // dash misplaced, right length
           u"0123456789abcdeffedcba9876543210",        // no dashes
       })
    EXPECT_THROW(Guid::StringToGUID(bad), std::invalid_argument) << UTF16to8(ustring(bad));
}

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
