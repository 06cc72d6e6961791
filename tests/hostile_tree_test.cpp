// A machine folder holding links out of it (where the cache's sub-folders and
// files go), link loops, foreign files, names that are not UTF-8 and an
// unreadable sub-folder. Writes, scans, evictions and a purge go on around
// them; nothing outside is read as a cache file, changed or deleted.
#include <filesystem>

#include "support/disk_fixture.h"
#include "support/system.h"

namespace {

namespace fs = std::filesystem;
using plinth::control::Operation;
using plinth::utility::Guid;
using plinth::utility::UTF16to8;
using rktest::FileStuff;

// Every entry below `top` (links as links), with what it holds or names and when it last changed.
std::map<std::string, std::string> Snapshot(const fs::path& top) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
    std::string& what = out[it->path().string()];
    if (it->is_symlink()) {
      what = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      std::ifstream in(it->path(), std::ios::binary);
      what = std::string(std::istreambuf_iterator<char>(in), {}) + " @" +
             std::to_string(fs::last_write_time(it->path()).time_since_epoch().count());
    }
  }
  return out;
}

class HostileTreeTest : public rktest::ScanningDiskTest {
 protected:
  // An item in memory whose cache file goes to the sub-folder `prefix`.
  boost::intrusive_ptr<FileStuff> ItemIn(const char* prefix, unsigned n) {
    auto item = FileStuff::Make(5000, journal, prefix, true, n);
    item->SetGuid(Guid::StringToGUID(plinth::utility::UTF8to16(
        std::string(prefix) + "00000" + std::to_string(n) + "-0000-0000-0000-000000000000")));
    return Enter(item);
  }
};

TEST_F(HostileTreeTest, NothingOutsideTheMachineFolderIsReadChangedOrDeletedAndNothingLoops) {
  const fs::path machine = UTF16to8(Folder().FullPath());
  rktest::TempDir outsideDir;
  const fs::path outside = outsideDir.Path();
  std::ofstream(outside / "victim") << "keep";
  fs::create_directory(outside / "sub");
  std::ofstream(outside / "sub" / "f") << "keep too";

  // Links where the cache's sub-folders go: out of the cache, up to the
  // folder above it, into a loop; and, in a real sub-folder, links where
  // cache files go. Items are written through each.
  auto viaOutside = ItemIn("a1", 1), viaParent = ItemIn("a2", 2), viaLoop = ItemIn("a3", 3),
       overFile = ItemIn("a4", 4), overTemp = ItemIn("a4", 5), plain = ItemIn("a5", 6);
  std::ofstream(outside / FileName(*viaOutside)) << "a file outside, named as a cache file";
  if (!rktest::MakeSymbolicLink(outside.string(), (machine / "a1").string(), true))
    GTEST_SKIP() << rktest::kNoLinks;
  rktest::MakeSymbolicLink("..", (machine / "a2").string(), true);
  rktest::MakeSymbolicLink("a3", (machine / "a3").string(), true);
  fs::create_directories(machine / "a4");
  rktest::MakeSymbolicLink((outside / "victim").string(), (machine / "a4" / FileName(*overFile)).string(),
                           false);
  rktest::MakeSymbolicLink((outside / "victim").string(),
                           (machine / "a4" / (FileName(*overTemp) + ".tmp")).string(), false);
  // A loop of folder links, foreign files, names that are not UTF-8, and a
  // sub-folder that cannot be read holding a cache file.
  rktest::MakeSymbolicLink("b2", (machine / "b1").string(), true);
  rktest::MakeSymbolicLink("b1", (machine / "b2").string(), true);
  fs::create_directories(machine / "b3" / std::string("\xfe\xff"));
  std::ofstream(machine / "b3" / "notes.txt") << "foreign";
  std::ofstream(machine / "b3" / std::string("\xfe\xff") / (std::string("\xff") + ".vxcache")) << "x";
  auto unread = ItemIn("b4", 7);
  fs::create_directories(machine / "b4");
  std::ofstream(machine / "b4" / FileName(*unread)) << std::string(5000, 'u');
  plinth::control::FailOperation(Operation::kOpenFolder, EACCES, 0, plinth::control::kUntilCleared,
                                 plinth::utility::UTF8to16(rktest::Native("/b4")));
  const auto outsideBefore = Snapshot(outside);
  const auto foreignBefore = Snapshot(machine / "b3");

  // Written, then scanned: only the item whose sub-folder is a real one has
  // a file; a scan that followed a link would have given another its file.
  const std::vector misled = {viaOutside, viaParent, viaLoop, overFile, overTemp};
  for (const auto& item : misled) WriteNow(*item);
  WriteNow(*plain);
  dir->ScanDiskCacheDir();
  for (const auto& item : misled) EXPECT_FALSE(item->IsOnDisk()) << item->Name();
  ASSERT_TRUE(plain->IsOnDisk());
  EXPECT_EQ(Order().size(), 7u);
  // Evicted: the unreadable folder's file is left alone.
  bag->SetDiskCacheInfo(root.AsDir(), 0, kVersion);
  EXPECT_FALSE(plain->IsOnDisk());
  EXPECT_TRUE(fs::exists(machine / "b4" / FileName(*unread)));
  EXPECT_EQ(Snapshot(outside), outsideBefore);
  EXPECT_EQ(Snapshot(machine / "b3"), foreignBefore);
  EXPECT_EQ(Snapshot(machine.parent_path()).size(), Snapshot(machine).size() + 1);  // nothing left the folder

  // Purged: the links go as links, the outside stays.
  plinth::control::ClearFaults();
  bag->SetDiskCacheInfo(root.AsDir(), 64, 1u << 19);
  bag->PurgeAllDiskCaches([](int, int) {});
  EXPECT_TRUE(Snapshot(machine).empty());
  EXPECT_EQ(Snapshot(outside), outsideBefore);
}

// A link in place of each folder between the root and the cache files
// (maker, product, version, machine), to an outside folder holding what
// was there: the tree is unusable. Read-backs, writes, making room, the
// scan, a smaller limit and the purge neither read, write, list nor empty
// anything through it.
TEST_F(HostileTreeTest, AFolderOfTheTreeThatIsALinkIsNeverUsed) {
  bag->SetDiskCacheInfo(root.AsDir(), 64, 1u << 19);  // a major version the purge accepts
  rktest::TempDir outsideDir;
  const fs::path machine = UTF16to8(Folder().FullPath());
  std::vector<fs::path> levels = {machine};
  while (levels.size() < 4) levels.push_back(levels.back().parent_path());
  for (unsigned row = 1; row <= levels.size(); ++row) {
    const fs::path& level = levels[row - 1];
    auto old = ItemIn("c1", row), read = ItemIn("c2", row), fresh = ItemIn("c3", row), last = ItemIn("c4", row);
    WriteNow(*old);
    WriteNow(*read);
    ASSERT_TRUE(read->FreeMemory());
    std::ofstream(machine / "c1" / "x.vxcache.tmp") << "a crashed writer's";
    const fs::path moved = fs::path(outsideDir.Path()) / std::to_string(row);
    fs::rename(level, moved);
    if (!rktest::MakeSymbolicLink(moved.string(), level.string(), true)) GTEST_SKIP() << rktest::kNoLinks;
    const auto before = Snapshot(moved);

    // Not read back (nor its time touched) through the link: a miss.
    EXPECT_EQ(read->Checkout(RK_Checkout_ReadOnly), RK_CheckoutResult_NotCheckedOut);
    EXPECT_FALSE(read->IsOnDisk());
    WriteNow(*fresh);
    SetFree(std::uint64_t(10) << 30);  // no room above the floor: a write makes room first
    WriteNow(*last);
    SetFree(kPlentyFree);
    dir->ScanDiskCacheDir();
    EXPECT_EQ(rktest::ThrownCode([&] { bag->SetDiskCacheInfo(root.AsDir(), 0, 1u << 19); }), 0x3A07);
    bag->PurgeAllDiskCaches([](int, int) {});
    EXPECT_FALSE(fresh->IsOnDisk() || last->IsOnDisk()) << level;
    EXPECT_TRUE(Snapshot(moved) == before) << level;  // contents: too long to print
    fs::remove(level);
    fs::rename(moved, level);
  }
}

}  // namespace
