// The host's questions to a POSIX system: the machine's name, a monotonic
// clock, the environment and the user's configuration folder.
#include <unistd.h>

#include <climits>
#include <cstdlib>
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

std::string EnvironmentVariable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

std::string UserPreferencesFile() {
  // The XDG base directories: $XDG_CONFIG_HOME (ignored unless absolute, as
  // the convention says), else ~/.config.
  const std::string config = EnvironmentVariable("XDG_CONFIG_HOME");
  if (!config.empty() && config[0] == '/') return config + "/rkhost/preferences.ini";
  const std::string home = EnvironmentVariable("HOME");
  if (!home.empty() && home[0] == '/') return home + "/.config/rkhost/preferences.ini";
  return std::string();
}

}  // namespace detail
}  // namespace rkhost
