// Cache-file checksums: the attribute a write sets, and what a read-back
// makes of a file that no longer matches it (or has none).
#include <xxhash.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/disk_fixture.h"
#include "support/file_attributes.h"

namespace {

using Spoil = std::function<void(const std::string& path, std::streamoff length)>;

constexpr char kAttribute[] = "user.rkcache.xxh3";
constexpr std::uint32_t kSize = 100000;  // less than a buffer: the file ends in padding

std::string Attribute(const std::string& path) {  // "" when there is none
  return rktest::GetAttribute(path, kAttribute);
}

std::pair<std::string, std::streamoff> HashOfContent(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
  XXH64_canonical_t sum;
  XXH64_canonicalFromHash(&sum, XXH3_64bits(bytes.data(), bytes.size()));
  return {std::string(reinterpret_cast<const char*>(sum.digest), sizeof sum.digest), bytes.size()};
}

void Flip(const std::string& path, std::streamoff at) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  const char flipped = static_cast<char>(f.seekg(at).peek() ^ 0x20);
  f.seekp(at).put(flipped);
}

void SetAttribute(const std::string& path, const std::string& value) {
  ASSERT_TRUE(rktest::SetAttribute(path, kAttribute, value));
}

using IntegrityTest = rktest::DiskTest;

// A mismatch, or a value of another length than the writer's 8 bytes, is a
// failed read: the file goes, uncharged, and the check-out is a miss.
TEST_F(IntegrityTest, AFileThatNoLongerMatchesItsChecksumIsAMissAndIsWrittenAgain) {
  if (!rktest::AttributesSupported(root.Path()))
    GTEST_SKIP() << "the volume keeps no file attributes (Wine: no alternate data streams)";
  const std::vector<std::tuple<const char*, Spoil, bool>> rows = {
      {"untouched", [](auto&, auto) {}, true},
      {"a payload byte flipped", [](auto& p, auto) { Flip(p, 5000); }, false},
      {"a padding byte flipped", [](auto& p, auto n) { Flip(p, n - 1); }, false},
      {"the attribute removed", [](auto& p, auto) { rktest::RemoveAttribute(p, kAttribute); }, true},
      {"an attribute of 4 bytes", [](auto& p, auto) { SetAttribute(p, Attribute(p).substr(0, 4)); }, false},
      {"the right hash and a byte more", [](auto& p, auto) { SetAttribute(p, Attribute(p) + "x"); }, false},
  };
  for (const auto& [what, spoil, reads] : rows) {
    auto item = Item(what, kSize, 2);
    WriteNow(*item);
    ASSERT_TRUE(item->IsOnDisk()) << what;
    const std::string path = plinth::utility::UTF16to8(item->GetDiskCacheFile().FullPath());
    const auto [hash, length] = HashOfContent(path);
    EXPECT_EQ(Attribute(path), hash) << what;
    const std::int64_t total = bag->GetCurrentDiskCacheSize();
    spoil(path, length);
    ASSERT_TRUE(item->FreeMemory());
    ASSERT_EQ(item->Checkout(RK_Checkout_ReadOnly) == RK_CheckoutResult_CheckedOut, reads) << what;
    EXPECT_EQ(std::filesystem::exists(path) && item->IsOnDisk(), reads) << what;
    EXPECT_EQ(bag->GetCurrentDiskCacheSize(), reads ? total : total - length) << what;
    if (reads) {
      EXPECT_EQ(item->Payload(), rktest::CountingBytes(kSize, 2)) << what;
      item->Checkin(0, {});
      continue;
    }
    item->SetPayload(rktest::CountingBytes(kSize, 2));  // made anew, it is written anew
    item->SetInMemory(true);
    WriteNow(*item);
    EXPECT_TRUE(item->IsOnDisk()) << what;
    EXPECT_EQ(Attribute(path), HashOfContent(path).first) << what;
    EXPECT_EQ(bag->GetCurrentDiskCacheSize(), total) << what;
  }
}

// Such a file reads back unchecked, as the attribute-removed row shows.
TEST_F(IntegrityTest, WithoutExtendedAttributesAFileIsWrittenWithoutTheChecksum) {
  auto item = Item("plain", kSize, 3);
  plinth::control::FailOperation(plinth::control::Operation::kSetAttribute, ENOTSUP, 0, 1, u"vxcache");
  WriteNow(*item);
  ASSERT_TRUE(item->IsOnDisk());
  EXPECT_EQ(plinth::control::FaultsFired(), 1u);
  EXPECT_EQ(Attribute(plinth::utility::UTF16to8(item->GetDiskCacheFile().FullPath())), "");
}

}  // namespace
