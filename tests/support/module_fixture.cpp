/*
 * Collects the host's captured verifications and error reports, and births the module once per
 * test. The bag and sort dir are held from SetUp until TearDown drops them, then async work stops
 * and the module dies.
 */
#include "support/module_fixture.h"

#include <algorithm>

namespace rktest {

std::vector<Verification> Verifications() {
  std::vector<Verification> out;
  for (const auto& v : rkhost::control::Snapshot().verifications) out.emplace_back(v.number, v.message);
  return out;
}

std::vector<std::string> ReportDetails(int number) {
  std::vector<std::string> out;
  for (const auto& r : rkhost::control::Snapshot().errorReports) {
    // Each report is checked as it is read, so a wrong group or number fails the test while its
    // detail still comes back.
    EXPECT_EQ(r.group, 0x3A0000);
    EXPECT_EQ(r.number, number);
    out.push_back(r.detail);
  }
  return out;
}

void ModuleTest::SetUp() {
  rkhost::control::MakeCurrentThreadMain();
  RK_Birth(false);
  rkhost::control::ClearCaptured();
  bag = RK_GlobalBag();
  dir = RK_GlobalSortDir();
}

void ModuleTest::TearDown() {
  // Both references go before RK_Death, so the fixture holds nothing of the module after it dies.
  bag.reset();
  dir.reset();
  RK_StopAllAsyncWork();
  RK_Death();
}

bool ModuleTest::Indexed(const RK_Stuff& item) const {
  const auto group = Group(item);
  // The search compares pointers, so another item with the same GUID does not count as indexed.
  return std::find(group.begin(), group.end(), &item) != group.end();
}

}  // namespace rktest
