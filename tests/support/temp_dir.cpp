#include "support/temp_dir.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace rktest {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::error_code ec;
  const char* env = std::getenv("RK_TEST_TMPDIR");
  fs::path base = env ? fs::path(env) : fs::current_path(ec) / "test-tmp";
  if (ec) base = fs::temp_directory_path();
  fs::create_directories(base);
  std::string name = (base / "rk-XXXXXX").string();
  if (::mkdtemp(name.data()) == nullptr)
    throw std::runtime_error("cannot create a folder below " + base.string());
  path_ = fs::absolute(name).string();
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace rktest
