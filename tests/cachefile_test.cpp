// Cache files: their names, lengths and accounting, what blocks a write,
// read-backs, injected I/O faults, which must leave nothing behind, the
// checksum attribute a write sets and a read-back checks, and deletion (the
// item's file, the bag's total, the change count, the main-thread
// notification; a conversion to writeable makes the cached copy stale,
// which is how deletion is reached).
#include <xxhash.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "plinth/debug.h"
#include "support/disk_fixture.h"
#include "support/file_attributes.h"
#include "support/system.h"

namespace {

using plinth::ustring;
using plinth::control::Operation;
using plinth::utility::Guid;
using plinth::utility::UTF16to8;
using rktest::FileStuff;
using FileMap = std::map<std::string, std::uint64_t>;

const Guid kGuid(0x0123456789abcdefULL, 0xfedcba9876543210ULL);
const std::string kGuidText = "01234567-89ab-cdef-fedc-ba9876543210";

// Through the names tools read and write; the scan and the writer share them.
TEST(CacheFileName, RoundTripsAndRejectsEveryOtherSpelling) {
  RK_CacheFileName parts;
  for (const auto& [header, version, text] :
       std::vector<std::tuple<RK_HeaderBytes, std::uint32_t, std::string>>{
           {{0xFF, 0xFF, 0xFE}, 0x1A2B3C, kGuidText + ".file.1A2B3C.---+.vxcache"},  // "/" travels as "-"
           {{}, 0, kGuidText + ".file.0..vxcache"},
           {{'h', 'i'}, 0xFFFFFFFF, kGuidText + ".file.FFFFFFFF.aGk=.vxcache"}}) {
    const ustring name = RK_CacheFileNameOf({kGuid, "file", version, header});
    EXPECT_EQ(UTF16to8(name), text);
    ASSERT_TRUE(RK_ReadCacheFileName(name, parts)) << text;
    EXPECT_EQ(std::tie(parts.guid, parts.matchName, parts.appVersion, parts.header),
              std::make_tuple(kGuid, std::string("file"), version, header))
        << text;
  }
  for (const std::string& bad : std::vector<std::string>{
           kGuidText + ".file.1A.vxcache",                               // three full stops
           "01234567-89AB-cdef-fedc-ba9876543210.file.1A.aGk=.vxcache",  // upper-case GUID
           kGuidText + ".file.01A.aGk=.vxcache",                         // leading zero
           kGuidText + ".file.1a.aGk=.vxcache",                          // lower-case version
           kGuidText + ".file.1A.aGl=.vxcache",                          // non-canonical Base64
           kGuidText + ".file.1A.a@k=.vxcache",                          // outside the alphabet
           kGuidText + ".file.1A.aGk=.VXCACHE",                          // letter case of the extension
           kGuidText + ".file.1A.aGk=.vxcache.tmp"}) {                   // a temporary file
    EXPECT_FALSE(RK_ReadCacheFileName(plinth::utility::UTF8to16(bad), parts)) << bad;
  }
  // A match name that would add a field or a folder is never written.
  for (const char* bad : {"a/b", "a.b"})
    EXPECT_THROW(RK_CacheFileNameOf({kGuid, bad, 1, {}}), std::invalid_argument);
}

using CacheFileTest = rktest::DiskTest;

TEST_F(CacheFileTest, AFailedWriteLeavesNothingBehindAndTheNextWritesPaddedNamedAndChargedFiles) {
  auto empty = Written("empty", 0);  // settles the sector size
  const std::uint32_t capacity = 64 * RK_TEST_SectorSize();
  ASSERT_GE(capacity, 64u * 512u);
  const FileMap before = Files();
  auto item = Item("f", 2 * capacity + 100, 3);  // two whole buffers and a last one
  for (const Operation op : {Operation::kCreate, Operation::kOpenForUnbufferedWrite, Operation::kWrite,
                             Operation::kDataSync, Operation::kRename, Operation::kFreeSpace}) {
    // Every buffer's write fails in turn, the last one's too (a full disk: no code is told apart).
    for (std::uint64_t skip = 0; skip < (op == Operation::kWrite ? 3u : 1u); ++skip) {
      plinth::control::FailOperation(op, ENOSPC, skip, 1, op == Operation::kFreeSpace ? u"" : u"vxcache");
      WriteNow(*item);
      EXPECT_EQ(plinth::control::FaultsFired(), 1u);
      plinth::control::ClearFaults();
      EXPECT_EQ(Files(), before) << static_cast<int>(op) << " " << skip;
      EXPECT_FALSE(item->IsOnDisk());
      EXPECT_TRUE(item->IsInMemory());
      EXPECT_EQ(bag->GetCurrentDiskCacheSize(), capacity);
    }
  }
  // A header too long for a file name fails the same way.
  item->SetHeaderExtra(std::vector<unsigned char>(300, 7));
  WriteNow(*item);
  EXPECT_EQ(Files(), before);
  item->SetHeaderExtra({});

  // The faults cleared, writes go on: each file in whole buffers (the last
  // always ends in padding, so one a buffer long takes two), named, charged.
  auto whole = Item("whole", capacity, 1), more = Item("more", capacity + 1, 2);
  const auto changes = dir->GetLastChangeTime();
  for (auto* i : {whole.get(), more.get(), item.get()}) WriteNow(*i);
  EXPECT_EQ(dir->GetLastChangeTime(), changes + 3);
  FileMap expected;
  for (const auto& [i, length] :
       {std::pair{empty, capacity}, {whole, 2 * capacity}, {more, 2 * capacity}, {item, 3 * capacity}}) {
    const ustring name = i->GetDiskCacheFile().GetName();  // none unless on disk
    EXPECT_EQ(UTF16to8(name), FileName(*i));
    expected[UTF16to8(name.substr(0, 2) + plinth::kPathSeparator + name)] = length;
  }
  EXPECT_EQ(Files(), expected);
  EXPECT_EQ(bag->GetCurrentDiskCacheSize(), std::int64_t(8) * capacity);
  for (const auto& i : {whole, more, item}) {  // on disk and read back byte for byte
    const auto payload = i->Payload();
    std::ifstream in(UTF16to8(i->GetDiskCacheFile().FullPath()), std::ios::binary);
    std::vector<unsigned char> padded(payload);
    padded.resize(padded.size() / capacity * capacity + capacity);  // zeros, whatever the buffer held
    EXPECT_TRUE(std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {}) == padded);
    ASSERT_TRUE(i->FreeMemory());
    ASSERT_EQ(i->Checkout(RK_Checkout_ReadOnly), RK_CheckoutResult_CheckedOut);
    EXPECT_EQ(i->Payload(), payload);
    i->Checkin(0, {});
  }
}

// A read-back happens only with quiet errors; it is traced at its steps,
// touches the file, counts as a change and pauses writes. A failed one
// drops that file alone, uncharged, and tells the item, which stays
// indexed; a std::exception reaches the host's reporter quietly, an int
// code is dropped. Reads go on once the fault clears (each row's Read).
TEST_F(CacheFileTest, AReadBackTouchesItsFileAndPausesWritesAndAFailedOneDropsThatFileAlone) {
  using plinth::control::FailOperation;
  using plinth::control::ShortenReads;
  auto kept = Written("kept", 5000, 1);
  const std::int64_t keptSize = bag->GetCurrentDiskCacheSize();
  ASSERT_TRUE(kept->FreeMemory());
  std::filesystem::last_write_time(UTF16to8(kept->GetDiskCacheFile().FullPath()),
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  rkhost::control::FailStartQuietErrors(41);
  EXPECT_EQ(rktest::ThrownCode([&] { kept->Checkout(RK_Checkout_ReadOnly); }), 41);
  rkhost::control::FailStartQuietErrors(0);
  EXPECT_EQ(kept->GetCheckoutCount(), 0u);

  rktest::TraceLines traces;
  plinth::debug::SetTraceLevel("RK_Stuff", 10);
  const auto changes = dir->GetLastChangeTime();
  journal->Clear();
  ASSERT_EQ(kept->Checkout(RK_Checkout_ReadOnly), RK_CheckoutResult_CheckedOut);
  plinth::debug::SetTraceLevel("RK_Stuff", -1);
  std::vector<std::string> steps;
  for (const std::string& line : traces.Take())
    for (const char* step : {"pre-prep", "pre-timestamp", "post-timestamp", "post-prep"})
      if (line.find(step) != std::string::npos && line.find("<RK_Stuff> <10> ") != std::string::npos)
        steps.push_back(step);
  EXPECT_EQ(steps, (std::vector<std::string>{"pre-prep", "pre-timestamp", "post-timestamp", "post-prep"}));
  EXPECT_EQ(kept->Payload(), rktest::CountingBytes(5000, 1));
  EXPECT_EQ(journal->Events(), std::vector<std::string>{"kept:Read"});
  EXPECT_EQ(dir->GetLastChangeTime(), changes + 1);
  EXPECT_GT(kept->GetDiskCacheFile().Modified(), RK_Now() - boost::posix_time::minutes(30));  // touched
  EXPECT_TRUE(RK_TEST_BackgroundExecutor()->Snapshot().suspended);
  kept->Checkin(0, {});

  // What fails; whether the item's Read ran; what the reported exception says (none for an int).
  const std::vector<std::tuple<std::string, std::function<void(FileStuff&)>, bool, const char*>> rows = {
      {"the item's own read", [](FileStuff& i) { i.SetReadFailure(FileStuff::Failure::kIoError); }, true,
       "payload unreadable"},
      {"an int code", [](FileStuff& i) { i.SetReadFailure(FileStuff::Failure::kIntCode); }, true, ""},
      {"open", [](FileStuff&) { FailOperation(Operation::kOpenForReading, EIO, 0, 1, u"vxcache"); }, false,
       "open for reading '"},
      {"read", [](FileStuff&) { FailOperation(Operation::kRead, EIO, 0, 1, u"vxcache"); }, true, "read '"},
      {"the end seen early", [](FileStuff&) { ShortenReads(0, 0, 1, u"vxcache"); }, true,
       "wanted 100000 bytes, got 0"},
      {"a short read", [](FileStuff&) { ShortenReads(1000, 0, 1, u"vxcache"); }, true, "got 1000"},
  };
  for (const auto& [what, arm, reads, exception] : rows) {
    auto item = Written(what, 100000, 2);
    ASSERT_TRUE(item->FreeMemory());
    arm(*item);
    journal->Clear();
    rkhost::control::ClearCaptured();
    EXPECT_EQ(item->Checkout(RK_Checkout_ReadOnly), RK_CheckoutResult_NotCheckedOut) << what;
    plinth::control::ClearFaults();
    EXPECT_FALSE(item->IsOnDisk());
    EXPECT_EQ(bag->GetCurrentDiskCacheSize(), keptSize);
    EXPECT_EQ(Files().size(), 1u);
    std::vector<std::string> events{what + ":YourDiskCacheFileWasDeleted"};
    if (reads) events.insert(events.begin(), what + ":Read");
    EXPECT_EQ(journal->Events(), events);
    EXPECT_TRUE(Indexed(*item));
    const auto captured = rkhost::control::Snapshot();
    EXPECT_TRUE(captured.errorReports.empty());
    EXPECT_EQ(captured.exceptions.size(), *exception ? 1u : 0u) << what;
    for (const std::string& e : captured.exceptions) EXPECT_NE(e.find(exception), std::string::npos) << e;
  }
}

TEST_F(CacheFileTest, ExistingFilesBlockTheWriteAndBrokenItemsAreNeverWritten) {
  auto item = FileStuff::Make(100, journal, "a", true, 0);
  item->SetGuid(kGuid);  // before entering: the GUID files it
  Enter(item);
  RK_HeaderBytes header;
  item->GetHeader(header);
  const std::string name = UTF16to8(RK_TEST_DiskCacheFileName(kGuid, u"file", kVersion, header));
  const std::string sub = UTF16to8(Folder().FullPath()) + "/01/";
  std::filesystem::create_directories(sub);
  // Another write under way (or a crashed one's leftover), then a final
  // file nobody adopted: nothing is written, neither file is touched.
  for (const std::string& existing : {name + ".tmp", name}) {
    std::ofstream(sub + existing) << "other";
    WriteNow(*item);
    EXPECT_FALSE(item->IsOnDisk());
    EXPECT_EQ(Files(), (FileMap{{rktest::Native("01/" + existing), 5}}));
    std::filesystem::remove(sub + existing);
  }
  // Another version's file (which the scan deletes) has a code of its own.
  for (const auto& [version, code] : {std::pair{kVersion, -1}, {kVersion + 1, +RK_ErrorWrongAppVersion}}) {
    plinth::filesupport::File file(Folder(), RK_TEST_DiskCacheFileName(kGuid, u"file", version, header));
    EXPECT_EQ(rktest::ThrownCode([&] { RK_TEST_ParseDiskCacheFile(file); }), code) << version;
  }

  auto plain = rktest::TestStuff::Make();
  auto nil = FileStuff::Make(10, journal, "nil", true, 0);
  nil->SetGuid(Guid());
  RK_TEST_Access::PrepAndWrite(*plain, bag);
  RK_TEST_Access::PrepAndWrite(*item, boost::shared_ptr<RK_Bag>());
  RK_TEST_Access::PrepAndWrite(*nil, bag);
  EXPECT_EQ(rktest::Verifications(),
            (std::vector<rktest::Verification>{{2240, "PrepAndWrite() called on non-diskcacheable stuff"},
                                               {2241, "PrepAndWrite() called with NULL bag"},
                                               {2242, "Passed invalid GUID"}}));
  EXPECT_TRUE(Files().empty());

  // The temporary file deleted while it is written (a purge) and made anew
  // by another writer: that writer's unfinished file is neither published
  // under the final name nor deleted.
  if (rktest::kWindows)
    GTEST_SKIP() << "Windows keeps a deleted file's name until its writer closes it: no other writer "
                    "can make the temporary file anew meanwhile";
  auto hooked = FileStuff::Make(100, journal, "hooked", true);
  hooked->SetGuid(kGuid);
  hooked->beforeWrite = [&] {
    std::filesystem::remove(sub + name + ".tmp");
    std::ofstream(sub + name + ".tmp") << "other";
  };
  WriteNow(*Enter(hooked));
  EXPECT_FALSE(hooked->IsOnDisk());
  EXPECT_EQ(Files(), (FileMap{{rktest::Native("01/" + name + ".tmp"), 5}}));
}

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
    auto item = Written(what, kSize, 2);
    ASSERT_TRUE(item->IsOnDisk()) << what;
    const std::string path = UTF16to8(item->GetDiskCacheFile().FullPath());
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
  EXPECT_EQ(Attribute(UTF16to8(item->GetDiskCacheFile().FullPath())), "");
}

using rktest::TestStuffPtr;

class IdentityTest : public rktest::ModuleTest {
 protected:
  static void DeleteCacheFile(RK_Stuff& item) {
    ASSERT_EQ(item.Checkout(RK_Checkout_ReadOnly | RK_Checkout_EvenIfNotInMemory),
              RK_CheckoutResult_CheckedOut);
    item.ConvertToWriteable();
    item.Checkin(RK_Checkin_KeepLastUse, {});
  }
  // The item, entered unless given, linked to a file of `bytes` bytes.
  TestStuffPtr WithFile(const std::string& name, std::size_t bytes, TestStuffPtr item = nullptr) {
    if (!item) item = Enter(Make(name, static_cast<std::uint32_t>(bytes)));
    RK_TEST_Access::SetDiskCacheFile(
        *item, rktest::WriteFile(folder, name + ".vxcache", rktest::CountingBytes(bytes)));
    return item;
  }

  rktest::TempDir folder;
};

TEST_F(IdentityTest, DeletionUnchargesTheFileEvenIfItVanishedOrTheBagIsGoneAndNotifiesOnTheMainThreadOnly) {
  TestStuffPtr a = WithFile("a", 4096), other = WithFile("other", 100), vanished = WithFile("vanished", 100);
  RK_TEST_Access::SetDiskCacheSize(*bag, 10000);
  const plinth::filesupport::File file = a->GetDiskCacheFile();
  EXPECT_EQ(file.FullPath(), plinth::utility::UTF8to16(rktest::Native(folder.Path() + "/a.vxcache")));
  a->SetOnDisk(false);  // the virtual decides whether the file is handed out
  EXPECT_TRUE(a->GetDiskCacheFile().IsEmpty());
  a->SetOnDisk(std::nullopt);

  const auto changes = dir->GetLastChangeTime();
  DeleteCacheFile(*a);
  EXPECT_FALSE(file.Exists());
  EXPECT_FALSE(a->IsOnDisk());
  EXPECT_EQ(bag->GetCurrentDiskCacheSize(), 10000 - 4096);
  EXPECT_EQ(dir->GetLastChangeTime(), changes + 3);  // leaving, the deletion, coming back
  // Nothing left to delete: the deletion changes nothing.
  DeleteCacheFile(*a);
  EXPECT_EQ(bag->GetCurrentDiskCacheSize(), 10000 - 4096);
  EXPECT_EQ(dir->GetLastChangeTime(), changes + 5);
  // Another thread (any but the main one) deletes as well, without telling the item.
  rktest::OnThread(true, [&] { DeleteCacheFile(*other); });
  EXPECT_FALSE(other->IsOnDisk());
  EXPECT_EQ(bag->GetCurrentDiskCacheSize(), 10000 - 4096 - 100);
  EXPECT_EQ(journal->Events(), std::vector<std::string>{"a:YourDiskCacheFileWasDeleted"});

  // The file vanished behind the module's back: the item loses its link,
  // and what it was charged comes off all the same, quietly.
  vanished->GetDiskCacheFile().Delete();
  DeleteCacheFile(*vanished);
  EXPECT_FALSE(vanished->IsOnDisk());
  EXPECT_EQ(bag->GetCurrentDiskCacheSize(), 10000 - 4096 - 200);
  EXPECT_TRUE(rkhost::control::Snapshot().exceptions.empty());
  // An item whose bag is gone still has its file deleted.
  TestStuffPtr orphan = Make("o", 10);
  boost::shared_ptr<RK_Bag>(new RK_Bag)->AddStuff(orphan);
  const plinth::filesupport::File orphanFile = WithFile("o", 10, orphan)->GetDiskCacheFile();
  DeleteCacheFile(*orphan);
  EXPECT_FALSE(orphanFile.Exists());
  EXPECT_EQ(bag->GetCurrentDiskCacheSize(), 10000 - 4096 - 200);
}

}  // namespace
