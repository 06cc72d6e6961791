// Message table lookups, text conversion and string copies. The computer
// name's override is tested where the disk cache folder is named.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "host/hk.h"

namespace {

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
