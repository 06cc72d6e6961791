// The text-preference store: INI files, typed reads with defaults and
// statuses, and loads that replace or keep what was there.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "host/control.h"
#include "host/hk.h"
#include "support/system.h"
#include "support/temp_dir.h"

namespace ctl = rkhost::control;

namespace {

// A key as the module spells it, spaces and brackets included.
constexpr char kFreeSpace[] = "Minimum Volume Free Space (Gigabytes)";

// A read's status and the value it gave, through the text store's handle
// unless told otherwise.
std::pair<int, std::int32_t> Long(const char* section, const char* key, std::int32_t def,
                                  ST_PrefHandle handle = ST_GetPrefHandle(0)) {
  std::int32_t value = 0;
  const int status = ST_GetTextPrefLong(handle, section, key, def, &value);
  return {status, value};
}
std::pair<int, double> Fp(const char* section, const char* key, double def,
                          ST_PrefHandle handle = ST_GetPrefHandle(0)) {
  double value = 0;
  const int status = ST_GetTextPrefFpLong(handle, section, key, def, &value);
  return {status, value};
}

TEST(HostPreferences, IniFilesGiveWholeValuesOrTheDefaultAndAFailedLoadKeepsThem) {
  rktest::TempDir dir;
  // Without RKHOST_PREFERENCES the store starts from the user's own file,
  // below the configuration folder the system names (set before its first
  // use; putenv keeps the text).
  static std::string noFile = "RKHOST_PREFERENCES=";
  static std::string userFolder =
      (rktest::kWindows ? "APPDATA=" : "XDG_CONFIG_HOME=") + rktest::Native(dir.Path() + "/user");
  putenv(noFile.data());
  putenv(userFolder.data());
  std::filesystem::create_directories(std::filesystem::u8path(dir.Path() + "/user/rkhost"));
  std::ofstream(std::filesystem::u8path(dir.Path() + "/user/rkhost/preferences.ini")) << "[S]\nSet = 4\n";
  EXPECT_EQ(Long("S", "Set", -1), std::make_pair(0, 4));
  ctl::ClearPreferences();
  const auto load = [&](const char* name, const char* text) {
    std::ofstream(dir.Path() + name, std::ios::binary) << text;
    return ctl::LoadPreferencesFile(dir.Path() + name);
  };
  ctl::SetPreference("S", "Set", "2");
  ASSERT_TRUE(load("/prefs.ini",
                   "; disk cache tuning\n"
                   "[S]\n"
                   "Minimum Volume Free Space (Gigabytes) = 25\n"
                   "Dont Include Speeds Above This In Average (bytes/sec) 2 =  2.5  \n"
                   "Trailing = 12abc\n"
                   "Too Large = 2147483648\n"
                   "Not A Number = nan\n"
                   "[Other]\n"
                   "Minimum Volume Free Space (Gigabytes)=3\n"));
  EXPECT_EQ(Long("S", kFreeSpace, 10), std::make_pair(0, 25));
  EXPECT_EQ(Long("Other", kFreeSpace, 10), std::make_pair(0, 3));
  EXPECT_EQ(Fp("S", "Dont Include Speeds Above This In Average (bytes/sec) 2", 1.0), std::make_pair(0, 2.5));
  // Missing keys give the default and success (the set value went with the
  // load); malformed values the default and a status.
  EXPECT_EQ(Long("S", "Set", -1), std::make_pair(0, -1));
  EXPECT_EQ(Fp("S", "No Such Key", 1.0), std::make_pair(0, 1.0));
  EXPECT_EQ(Long("S", "Trailing", 10), std::make_pair(int(ST_ErrBadValue), 10));
  EXPECT_EQ(Long("S", "Too Large", 10), std::make_pair(int(ST_ErrBadValue), 10));
  EXPECT_EQ(Fp("S", "Not A Number", 1.5), std::make_pair(int(ST_ErrBadValue), 1.5));
  // A bad handle leaves the caller's default, even for a key that is set.
  int notAStore = 0;
  EXPECT_EQ(Long("S", kFreeSpace, 10, ST_GetPrefHandle(1)), std::make_pair(int(ST_ErrBadHandle), 10));
  EXPECT_EQ(Fp("S", kFreeSpace, 1.5, &notAStore), std::make_pair(int(ST_ErrBadHandle), 1.5));

  EXPECT_FALSE(load("/broken.ini", "[S\nMinimum Volume Free Space (Gigabytes)=9\n"));
  EXPECT_FALSE(ctl::LoadPreferencesFile(dir.Path() + "/missing.ini"));
  EXPECT_EQ(Long("S", kFreeSpace, 10), std::make_pair(0, 25));
  ctl::ClearPreferences();
}

}  // namespace
