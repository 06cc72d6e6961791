/*
 * Gives the POSIX answers for system.h: links through symlink, no junctions and no Wine, and paths
 * left unchanged. The file-size limit goes through RLIMIT_FSIZE, and the limit in force before it
 * is kept in g_saved for UnlimitFileSize.
 */
#include "support/system.h"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

namespace rktest {

const bool kWindows = false;

namespace {
rlimit g_saved{};
}  // namespace

bool MakeSymbolicLink(const std::string& target, const std::string& at, bool /*folder*/) {
  return ::symlink(target.c_str(), at.c_str()) == 0;
}

bool MakeJunction(const std::string&, const std::string&) {
  return false;
}

bool LimitFileSize(unsigned long long bytes) {
  ::signal(SIGXFSZ, SIG_IGN);  // a cut write fails instead of ending the process
  ::getrlimit(RLIMIT_FSIZE, &g_saved);
  const rlimit limited{static_cast<rlim_t>(bytes), g_saved.rlim_max};
  return ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
}

void UnlimitFileSize() {
  ::setrlimit(RLIMIT_FSIZE, &g_saved);
}

bool UnderWine() {
  return false;
}

void CloseDescriptor(int fd) {
  ::close(fd);
}

std::string Native(std::string path) {
  return path;
}

}  // namespace rktest
