// The platform's file layer under concurrent use: fault rules count exactly
// across threads, and a folder delete never follows a link swapped in while
// it runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "plinth/control.h"
#include "plinth/files.h"
#include "plinth/streams.h"
#include "plinth/text.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace control = plinth::control;
using namespace plinth::filesupport;

TEST(PlinthFilesMt, FaultRulesCountExactlyAcrossThreads) {
  rktest::TempDir tmp;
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
          if (e.Code() == EIO) ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 50);
  EXPECT_EQ(control::FaultsFired(), 50u);
  std::uintmax_t written = 0;
  for (int t = 0; t < 4; ++t) written += fs::file_size(tmp.Path() + "/" + std::to_string(t));
  EXPECT_EQ(written, 350u);
}

TEST(PlinthFilesMt, DeleteNeverFollowsAFolderSwappedForALink) {
  rktest::TempDir tmp;
  const std::string outside = tmp.Path() + "/outside";
  fs::create_directory(outside);
  for (int i = 0; i < 20; ++i) std::ofstream(outside + "/keep" + std::to_string(i)) << "keep";
  for (int round = 0; round < 5; ++round) {
    const std::string top = tmp.Path() + "/cache";
    for (int i = 0; i < 30; ++i) {
      const std::string sub = top + "/s" + std::to_string(i);
      fs::create_directories(sub);
      for (int j = 0; j < 3; ++j) std::ofstream(sub + "/f" + std::to_string(j)) << "x";
    }
    // Sub-folders keep turning into links to the outside and back.
    std::atomic<bool> done{false};
    std::thread swapper([&] {
      for (int i = 0; !done; i = (i + 1) % 30) {
        const std::string sub = top + "/s" + std::to_string(i);
        const std::string moved = tmp.Path() + "/moved" + std::to_string(i);
        if (::rename(sub.c_str(), moved.c_str()) != 0) continue;
        if (::symlink(outside.c_str(), sub.c_str()) == 0) ::unlink(sub.c_str());
        ::rename(moved.c_str(), sub.c_str());
      }
    });
    try {
      Dir(plinth::utility::UTF8to16(top)).Delete();
    } catch (const io_error&) {
      // Losing a race for a name is allowed; following the link is not.
    }
    done = true;
    swapper.join();
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(fs::exists(outside + "/keep" + std::to_string(i))) << round;
    for (const auto& e : fs::directory_iterator(tmp.Path())) {
      if (e.path() != outside) fs::remove_all(e.path());
    }
  }
}

}  // namespace
