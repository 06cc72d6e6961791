// What the multi-process disk tests and their worker process (disk_worker)
// agree on: the items they share, the cache's settings and how a process
// starts its module on a folder.
#pragma once

#include "host/control.h"
#include "plinth/control.h"
#include "rkcache/rkcache.h"
#include "rkcache/testing.h"
#include "support/checked_stuff.h"

namespace rktest {
namespace worker {

constexpr int kGuids = 40;
constexpr int kThreads = 3;  // worker threads per process, each may write on its own
constexpr std::uint32_t kLimitMB = 4;
constexpr std::uint32_t kAppVersion = 1u << 19;  // major 1, as the host version "1.0"
constexpr std::uint32_t kMaxSize = 300000;       // payload bytes

inline plinth::utility::Guid GuidOf(int g) {
  const std::uint64_t n = static_cast<std::uint64_t>(g) + 1;
  return plinth::utility::Guid(n * 0x9e3779b97f4a7c15ull, 0xc0ffee00u + n);
}
inline std::uint32_t SizeOf(int g, std::uint32_t generation) {
  return CheckedStuff::kMinSize + (static_cast<std::uint32_t>(g) * 7919u + generation * 104729u) % kMaxSize;
}

// Born (scanning once, in the background), with the disk cache on in root.
inline void Start(const std::string& root) {
  rkhost::control::SetLogLevel(-1);
  RK_Birth(true);
  RK_Stuff::RegisterFactory(CheckedStuff::kMatchName, &CheckedStuff::FromHeader);
  rkhost::control::SetComputerName(std::string("test-host"));
  plinth::control::SetVolumeFreeSpace(plinth::utility::UTF8to16(root), std::uint64_t(1) << 40);
  RK_GlobalBag()->SetDiskCacheInfo(plinth::filesupport::Dir(plinth::utility::UTF8to16(root)), kLimitMB,
                                   kAppVersion);
  RK_GlobalBag()->EnableDiskCache(true);
}

}  // namespace worker
}  // namespace rktest
