// Fault rules under concurrent use: every operation is counted once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "plinth/control.h"
#include "plinth/files.h"
#include "plinth/streams.h"
#include "plinth/text.h"
#include "support/temp_dir.h"

namespace {

namespace control = plinth::control;
using namespace plinth::filesupport;

TEST(PlinthFilesMt, FaultRulesCountExactlyAcrossThreads) {
  rktest::TempDir tmp;
  // Four threads make 400 writes in all, and exactly 50 must fail with EIO whichever thread they
  // land on, so the rule's counting has to be shared and exact across threads.
  control::FailOperation(control::Operation::kWrite, EIO, 100, 50);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      OPlatformByteStream out(false, File(tmp.AsDir(), plinth::utility::UTF8to16(std::to_string(t))),
                              kStreamWrite);
      for (int i = 0; i < 100; ++i) {
        try {
          out.Write('x');
        } catch (const io_error& e) {
          // Only EIO counts, so an io_error of another code cannot pass for an injected fault.
          failures += e.Code() == EIO;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 50);
  // Matching the caught count shows each fired fault reached a caller.
  EXPECT_EQ(control::FaultsFired(), 50u);
}

}  // namespace
