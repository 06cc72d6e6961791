// The host's two questions to a POSIX system: the machine's name and a
// monotonic clock.
#include <unistd.h>

#include <climits>
#include <ctime>

#include "../internal.h"

namespace rkhost {
namespace detail {

std::string SystemComputerName() {
#ifdef HOST_NAME_MAX
  char name[HOST_NAME_MAX + 1] = {};
#else
  char name[256] = {};
#endif
  if (gethostname(name, sizeof name - 1) != 0) return std::string();
  return std::string(name);
}

bool SystemMilliseconds(std::uint64_t& ms) {
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return false;
  ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
  return true;
}

}  // namespace detail
}  // namespace rkhost
