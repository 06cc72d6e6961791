// Read-back of one item by two holders on two threads: the item's Read never
// runs twice at once, and one holder's failed read never pulls the file from
// under the other's; a host thread asking IsOnDisk meanwhile (the failed read
// deletes the file) needs no lock.
#include <chrono>

#include "support/disk_fixture.h"

namespace {

using ReadBackTest = rktest::DiskTest;

TEST_F(ReadBackTest, TwoHoldersReadOnceAtATimeAndAFailedReadLeavesTheOtherAMiss) {
  for (const bool failing : {false, true}) {
    journal->Clear();
    auto item = Written("slow", 5000, 3);
    // Slow to read, so the second holder arrives while the first still
    // reads; one read in all shows that the two never read at once.
    item->beforeRead = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
    ASSERT_TRUE(item->IsOnDisk());
    const auto payload = item->Payload();
    item->FreeMemory();
    if (failing) item->SetReadFailure(rktest::FileStuff::Failure::kIoError);

    std::atomic<int> inMemory{0}, holding{0};
    auto holder = [&] {
      RK_ScCheckout receipt(item.get(), RK_Checkout_ReadOnly | RK_Checkout_DontRead);
      ASSERT_TRUE(receipt.DidCheckout());
      ++holding;
      while (holding.load() < 2) std::this_thread::yield();  // both hold it before either reads
      receipt.EnsureInMemory();
      if (receipt.DidCheckout() && receipt.IsInMemory()) ++inMemory;
    };
    std::atomic<bool> done{false};
    std::atomic<int> polls{0};
    std::thread poll([&] {
      for (; !done.load(); polls.fetch_add(1)) (void)item->RK_Stuff::IsOnDisk();  // the base: no journal lock
    });
    std::thread a(holder), b(holder);
    a.join();
    b.join();
    for (const int seen = polls.load(); polls.load() < seen + 100;) std::this_thread::yield();
    done.store(true);
    poll.join();
    EXPECT_EQ(journal->Count("slow:Read"), 1);
    EXPECT_EQ(inMemory.load(), failing ? 0 : 2);
    EXPECT_EQ(item->IsOnDisk(), !failing);
    if (!failing) {
      EXPECT_EQ(item->Payload(), payload);
    }
    item->RemoveFromBagAndSortDir();
  }
}

}  // namespace
