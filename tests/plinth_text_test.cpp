// Text conversions, Base64 and GUID text: one spelling each, and nothing
// ill-formed accepted, since cache file names are untrusted input.
#include <gtest/gtest.h>

#include <stdexcept>

#include "plinth/guid.h"
#include "plinth/text.h"

namespace {

using plinth::ustring;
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

}  // namespace
