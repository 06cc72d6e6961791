/*
 * Makes a folder with a random name below a base folder, taking only a name that does not exist
 * yet, and removes the folder with all its contents on destruction.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>

namespace rktest {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::error_code ec;
  const char* env = std::getenv("RK_TEST_TMPDIR");
  // Only current_path sets ec here. If it fails, the base falls back to the system's temporary
  // folder.
  fs::path base = env ? fs::path(env) : fs::current_path(ec) / "test-tmp";
  if (ec) base = fs::temp_directory_path();
  fs::create_directories(base);
  // A new folder of a random name, made exclusively (as mkdtemp does).
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate = base / ("rk-" + std::to_string(random() % 1000000000u));
    // create_directory returns false with no error when the name is taken, so another name is
    // tried. A real error ends the loop, and after 100 taken names the constructor throws.
    if (fs::create_directory(candidate, ec)) {
      path_ = fs::absolute(candidate).u8string();
      return;
    }
    if (ec) break;
  }
  throw std::runtime_error("cannot create a folder below " + base.u8string());
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form of remove_all keeps the destructor from throwing.
  fs::remove_all(path_, ec);
}

}  // namespace rktest
