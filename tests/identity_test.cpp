// Cache file identity and deletion: the item's file, the bag's total, the
// change count and the main-thread notification. A conversion to writeable
// makes the cached copy stale, which is how deletion is reached.
#include "support/file_stuff.h"
#include "support/module_fixture.h"
#include "support/system.h"

namespace {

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
  TestStuffPtr a = WithFile("a", 4096), render = WithFile("render", 100), worker = WithFile("worker", 100),
               vanished = WithFile("vanished", 100);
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
  // Other threads delete as well, without telling the item.
  for (bool r : {true, false}) rktest::OnThread(r, [&] { DeleteCacheFile(r ? *render : *worker); });
  EXPECT_FALSE(render->IsOnDisk() || worker->IsOnDisk());
  EXPECT_EQ(bag->GetCurrentDiskCacheSize(), 10000 - 4096 - 200);
  EXPECT_EQ(journal->Events(), std::vector<std::string>{"a:YourDiskCacheFileWasDeleted"});

  // The file vanished behind the module's back: the item loses its link,
  // and what it was charged comes off all the same, quietly.
  vanished->GetDiskCacheFile().Delete();
  DeleteCacheFile(*vanished);
  EXPECT_FALSE(vanished->IsOnDisk());
  EXPECT_EQ(bag->GetCurrentDiskCacheSize(), 10000 - 4096 - 300);
  EXPECT_TRUE(rkhost::control::Snapshot().exceptions.empty());
  // An item whose bag is gone still has its file deleted.
  TestStuffPtr orphan = Make("o", 10);
  boost::shared_ptr<RK_Bag>(new RK_Bag)->AddStuff(orphan);
  const plinth::filesupport::File orphanFile = WithFile("o", 10, orphan)->GetDiskCacheFile();
  DeleteCacheFile(*orphan);
  EXPECT_FALSE(orphanFile.Exists());
  EXPECT_EQ(bag->GetCurrentDiskCacheSize(), 10000 - 4096 - 300);
}

}  // namespace
