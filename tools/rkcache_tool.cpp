// rkcache: the command-line tool for a host's disk cache folder. It looks
// into the folder, checks it, trims it and purges it, for the people who run
// a host when its disk cache fills a drive, misbehaves after an upgrade or
// must be cleared.
//
// Everything that knows the cache goes through the module: the folder a
// host version uses, the name reader, the block size, whether a temporary
// file is held, the settings, the size-limit step that deletes least
// recently used files, and the purge. The tool never loads a host's
// subclasses; where the module needs items, a placeholder subclass stands
// for each match name found, so no file is ever deleted for want of a
// factory.
#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/program_options.hpp>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "host/control.h"
#include "plinth/config.h"
#include "plinth/text.h"
#include "plinthview/ui.h"
#include "rkcache/rkcache.h"
#include "terminal.h"

namespace {

namespace fs = std::filesystem;
namespace po = boost::program_options;
using plinth::ustring;
using plinth::filesupport::Dir;
using plinth::filesupport::File;

constexpr int kDone = 0, kProblems = 1, kRefused = 2;
constexpr std::uint64_t kMB = std::uint64_t(1) << 20;

// Bad usage or an unusable folder: main prints the message and exits 2.
struct Refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};
[[noreturn]] void Refuse(const std::string& message) {
  throw Refusal(message);
}

std::string Narrow(const ustring& text) {
  return plinth::utility::UTF16to8(text);
}

std::string Hex(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%" PRIX32, v);
  return text;
}

// "12345 (12.1 KB)": the plain number first, for scripts.
std::string Bytes(std::uint64_t n) {
  const char* units[] = {"bytes", "KB", "MB", "GB", "TB"};
  double v = static_cast<double>(n);
  int u = 0;
  while (v >= 1024 && u < 4) v /= 1024, ++u;
  char text[64];
  if (u == 0) {
    std::snprintf(text, sizeof text, "%" PRIu64, n);
  } else {
    std::snprintf(text, sizeof text, "%" PRIu64 " (%.1f %s)", n, v, units[u]);
  }
  return text;
}

std::string Time(const boost::posix_time::ptime& t) {
  return boost::posix_time::to_iso_extended_string(boost::posix_time::ptime(
             t.date(), boost::posix_time::seconds(t.time_of_day().total_seconds()))) +
         "Z";
}

// ---- Options ------------------------------------------------------------------------
struct Common {
  std::string root;  // absolute, no trailing separator
  ustring hostVersion = u"1.0";
  std::uint32_t appVersion = 0;
  std::uint32_t limitMB = 256;
  Dir folder;  // the machine folder below root
};

std::uint64_t ParseUnsigned(const std::string& option, const std::string& text, std::uint64_t high) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0 || v > high)
    Refuse(option + " needs a number from 0 to " + std::to_string(high) + ", not '" + text + "'");
  return v;
}

// A size with an optional unit: 500M, 2G, 1048576 (bytes); units are powers of 1024.
std::uint64_t ParseSize(const std::string& text) {
  std::string digits = text;
  int shift = 0;
  if (!digits.empty()) {
    const std::string units = "KMGT";
    const std::size_t u =
        units.find(static_cast<char>(std::toupper(static_cast<unsigned char>(digits.back()))));
    if (u != std::string::npos) {
      shift = 10 * static_cast<int>(u + 1);
      digits.pop_back();
    }
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
    Refuse("--to needs a size such as 500M or 2G (units K, M, G, T), not '" + text + "'");
  const std::uint64_t n = ParseUnsigned("--to", digits, ~std::uint64_t(0) >> (shift + 1));
  return n << shift;
}

// The leading number of the host's version, read as the purge reads it.
int LeadingNumber(const ustring& version) {
  int number = 0;
  plinth::utility::StringToNumber(number, version, plinth::utility::kNumberLeadingOnly);
  return number;
}

// The description every command shares, and the rest of the command line
// read into vm. Returns false when --help was asked for (after printing it).
bool ParseCommandLine(const std::vector<std::string>& args, const char* usage, const char* about,
                      po::options_description& own, po::variables_map& vm, Common& c) {
  po::options_description common("Common options");
  common.add_options()("host-version", po::value<std::string>()->value_name("V"),
                       "the host's version, which names its cache folder (default 1.0)")(
      "app-version", po::value<std::string>()->value_name("N"),
      "the application version the host writes under, e.g. 0x80000 (default: the host version's "
      "leading number as major version)")("limit-mb", po::value<std::string>()->value_name("MB"),
                                          "the disk cache's size limit (default 256)")(
      "preferences", po::value<std::string>()->value_name("FILE"),
      "the host's preferences file (INI), for the free-space floor")("help,h", "this text");
  po::options_description all;
  all.add(own).add(common);
  all.add_options()("root", po::value<std::string>());
  po::positional_options_description positional;
  positional.add("root", 1);
  try {
    // No abbreviations: a script that relies on a guess breaks when an option is added.
    const int style = po::command_line_style::default_style & ~po::command_line_style::allow_guessing;
    po::store(po::command_line_parser(args).options(all).positional(positional).style(style).run(), vm);
    po::notify(vm);
  } catch (const po::error& e) {
    Refuse(e.what());
  }
  if (vm.count("help")) {
    std::printf("usage: rkcache %s\n\n%s\n\n", usage, about);
    if (!own.options().empty()) std::cout << own;
    std::cout << common;
    std::printf(
        "\nROOT is the folder the host was given; its cache for host version V is\n"
        "ROOT/Orvane/Vexilla/V/Disk Cache - <computer>.noindex, which must exist.\n"
        "Exit status: 0 done, 1 problems found or left, 2 bad usage or an unusable folder.\n");
    return false;
  }
  if (!vm.count("root")) Refuse("no ROOT given");

  auto text = [&](const char* name) { return vm[name].as<std::string>(); };
  if (vm.count("host-version")) {
    const std::string v = text("host-version");
    // The version names a folder as it stands: one that would name another
    // folder (or a path, with either separator on Windows) is refused.
    if (v.empty() || v == "." || v == ".." || v.find('/') != std::string::npos ||
        v.find(static_cast<char>(plinth::kPathSeparator)) != std::string::npos)
      Refuse("--host-version '" + v + "' cannot name a folder");
    c.hostVersion = plinth::utility::UTF8to16(v);
  }
  if (vm.count("app-version")) {
    c.appVersion =
        static_cast<std::uint32_t>(ParseUnsigned("--app-version", text("app-version"), 0x7FFFFFFF));
  } else {
    const int major = LeadingNumber(c.hostVersion);
    if (major < 0 || major > 127)
      Refuse("the host version's leading number is not from 0 to 127: give --app-version");
    c.appVersion = RK_AppVersionWithMajor(major);
  }
  if (vm.count("limit-mb"))
    c.limitMB = static_cast<std::uint32_t>(ParseUnsigned("--limit-mb", text("limit-mb"), 0xFFFFFFFEu));
  if (vm.count("preferences") && !rkhost::control::LoadPreferencesFile(text("preferences")))
    Refuse("cannot read the preferences file " + text("preferences"));

  // Spelled as the platform spells folders: absolute, its own separators.
  Dir root;
  try {
    root = Dir(plinth::utility::UTF8to16(text("root")));
  } catch (const std::invalid_argument&) {
    Refuse("ROOT " + text("root") + " is not a valid path in UTF-8");
  }
  c.root = Narrow(root.FullPath());
  if (!root.Exists()) Refuse("ROOT " + c.root + " is not a folder");
  try {
    c.folder = RK_DiskCacheFolderFor(root, c.hostVersion);
  } catch (int status) {
    Refuse("cannot name this computer's cache folder (error " + Hex(static_cast<std::uint32_t>(status)) +
           ")");
  }
  // No command creates the folder: one that is missing is no cache to look at.
  const std::string folder = Narrow(c.folder.FullPath());
  const File there(c.folder.FullPath());
  if (!c.folder.Exists() && !there.Exists() && !there.IsLink()) Refuse("no cache folder at " + folder);
  // As the module sees it: a link there, or between it and ROOT, makes it no cache folder.
  if (!RK_IsUsableDiskCacheFolder(c.folder))
    Refuse("the cache folder " + folder + ", or a folder between it and ROOT, is a link (or not a folder)");
  return true;
}

// ---- What the folder holds ------------------------------------------------------------
struct Entry {
  enum Kind { kCacheFile, kUnreadableName, kTemporary, kLink, kForeign } kind;
  std::string path;
  File file;  // empty for links and foreign entries
  plinth::filesupport::FileFacts facts;
  RK_CacheFileName name{};  // kCacheFile
  bool held = false;        // kTemporary: a live writer holds it
};

bool EndsWith(const ustring& s, const char16_t* suffix) {
  const ustring end(suffix);
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// Every entry below the folder, links not followed, sorted by path. Links
// are told by the platform, which knows the system's kinds (on Windows,
// junctions too, which the standard library takes for folders).
std::vector<Entry> Inventory(const Dir& folder) {
  std::vector<Entry> entries;
  std::error_code ec;
  const std::string top = Narrow(folder.FullPath());
  fs::recursive_directory_iterator it(fs::u8path(top), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    Entry e{};
    e.path = it->path().u8string();
    File named;
    try {
      named = File(plinth::utility::UTF8to16(e.path));
    } catch (const std::invalid_argument&) {
      // A name the module cannot spell: never its file, whatever it is.
    }
    std::error_code statError;
    const fs::file_status status = it->symlink_status(statError);
    if (fs::is_symlink(status) || named.IsLink()) {
      e.kind = Entry::kLink;
      it.disable_recursion_pending();
    } else if (fs::is_directory(status)) {
      continue;
    } else if (!fs::is_regular_file(status) || named.IsEmpty()) {
      e.kind = Entry::kForeign;
    } else {
      const ustring name = named.GetName();
      try {
        e.facts = named.Facts();
        e.file = named;
      } catch (const std::exception&) {
        // Gone since it was listed.
      }
      if (e.file.IsEmpty()) {
        e.kind = Entry::kForeign;
      } else if (EndsWith(name, RK_kCacheFileExtension)) {
        e.kind = RK_ReadCacheFileName(name, e.name) ? Entry::kCacheFile : Entry::kUnreadableName;
      } else if (EndsWith(name, RK_kTemporaryFileSuffix)) {
        e.kind = Entry::kTemporary;
        try {
          e.held = RK_IsTemporaryFileHeld(e.file);
        } catch (const std::exception&) {
          e.held = true;  // gone meanwhile: nothing stale is left
        }
      } else {
        e.kind = Entry::kForeign;
      }
    }
    entries.push_back(std::move(e));
  }
  if (ec) Refuse("cannot read the cache folder " + top + ": " + ec.message());
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
  return entries;
}

// Why the module's scan would delete the entry ("" if it would not).
std::string Unusable(const Entry& e, std::uint32_t appVersion) {
  if (e.kind == Entry::kUnreadableName) return "a cache file name the module cannot read";
  if (e.kind == Entry::kCacheFile && e.name.appVersion != appVersion)
    return "written under application version " + Hex(e.name.appVersion) + ", not " + Hex(appVersion);
  if (e.kind == Entry::kTemporary && !e.held) return "a temporary file no writer holds (left by a crash)";
  return "";
}

// ---- The module, set up as a host of this folder would set it up -------------------------
// An item that stands for a cache file: the host's subclass is not loaded,
// so it is never in memory and never written. It is identical only to a
// file of the same match name and header, so each file is its own item.
class OnDiskOnly : public RK_Stuff {
 public:
  OnDiskOnly(std::string matchName, RK_HeaderBytes header)
      : matchName_(std::move(matchName)), header_(std::move(header)) {}
  bool IdenticalRequest(const RK_Stuff* request) const override { return Same(request); }
  bool CanSatisfyRequest(const RK_Stuff* request) const override { return Same(request); }
  std::uint32_t GetSizeInBytes() override { return 0; }
  bool FreeMemory() override { return false; }
  bool IsInMemory() override { return false; }
  const char* GetSubclassMatchname() const override { return matchName_.c_str(); }
  void GetHeader(RK_HeaderBytes& header) const override { header = header_; }

 private:
  bool Same(const RK_Stuff* request) const {
    const auto* other = dynamic_cast<const OnDiskOnly*>(request);
    return other && other->matchName_ == matchName_ && other->header_ == header_;
  }
  const std::string matchName_;
  const RK_HeaderBytes header_;
};

class Module {
 public:
  // With scanOnce, the module scans the folder once, as a host without a UI
  // would; without it, no scan runs (it scans only while the application is
  // frontmost), so nothing is deleted behind the tool's back.
  Module(const Common& c, bool scanOnce) {
    plinth::config::SetClientInternalVersion(c.hostVersion);
    if (!scanOnce) plinthview::ui::UI_NodeManager::Get(false)->SetApplicationFrontmost(false);
    RK_Birth(scanOnce);
    bag = RK_GlobalBag();
  }
  ~Module() {
    bag.reset();
    RK_StopAllAsyncWork();
    RK_Death();
  }
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  void RegisterPlaceholders(const std::vector<Entry>& entries) {
    std::set<std::string> names;
    for (const Entry& e : entries)
      if (e.kind == Entry::kCacheFile) names.insert(e.name.matchName);
    for (const std::string& name : names) {
      RK_Stuff::RegisterFactory(name.c_str(), [name](const RK_HeaderBytes& header) {
        return boost::intrusive_ptr<RK_Stuff>(new OnDiskOnly(name, header));
      });
    }
  }

  void Configure(const Common& c, std::uint32_t limitMB) {
    try {
      bag->SetDiskCacheInfo(Dir(plinth::utility::UTF8to16(c.root)), limitMB, c.appVersion);
    } catch (int code) {
      Refuse("the module cannot use " + c.root + " (error " + Hex(static_cast<std::uint32_t>(code)) + ")");
    } catch (const std::exception& e) {
      Refuse("the module cannot use " + c.root + ": " + e.what());
    }
    if (bag->GetDiskCacheDirSpec() != c.folder)
      Refuse("the module chose " + Narrow(bag->GetDiskCacheDirSpec().FullPath()) + ", not " +
             Narrow(c.folder.FullPath()));
    // Disk caching stays off: nothing is written, and after the first scan
    // (queued by SetDiskCacheInfo, or trim's own, whichever runs first) no
    // other scan runs.
  }

  // Enters the files a scan would enter, one by one through the scan's own
  // step, without the scan's deletion of the files it cannot use.
  void EnterUsable(const std::vector<Entry>& entries, std::uint32_t appVersion) {
    for (const Entry& e : entries) {
      if (e.kind != Entry::kCacheFile || !Unusable(e, appVersion).empty()) continue;
      File file = e.file;
      RK_ScanOneDiskCacheFile(file);
    }
  }

  boost::shared_ptr<RK_Bag> bag;
};

// ---- stats -------------------------------------------------------------------------------
struct Tally {
  std::uint64_t files = 0, bytes = 0;
  void Add(std::uint64_t size) { ++files, bytes += size; }
};

int Stats(const Common& c, bool json) {
  const std::vector<Entry> entries = Inventory(c.folder);
  Tally all, cache, unreadable, temporary, stale, links, foreign;
  std::map<std::string, Tally> byName;
  std::map<std::uint32_t, Tally> byVersion;
  for (const Entry& e : entries) {
    all.Add(e.facts.size);
    switch (e.kind) {
      case Entry::kCacheFile:
        cache.Add(e.facts.size);
        byName[e.name.matchName].Add(e.facts.size);
        byVersion[e.name.appVersion].Add(e.facts.size);
        break;
      case Entry::kUnreadableName:
        cache.Add(e.facts.size);
        unreadable.Add(e.facts.size);
        break;
      case Entry::kTemporary:
        temporary.Add(e.facts.size);
        if (!e.held) stale.Add(e.facts.size);
        break;
      case Entry::kLink:
        links.Add(0);
        break;
      case Entry::kForeign:
        foreign.Add(e.facts.size);
        break;
    }
  }
  RK_DiskCachePreferences prefs;
  if (const int status = RK_ReadDiskCachePreferences(prefs))
    Refuse("cannot read the disk cache preferences (error " + Hex(static_cast<std::uint32_t>(status)) + ")");
  const std::uint64_t volumeFree = plinth::utility::FileUtils::GetVolumeFreeSpace(c.folder.FullPath());
  bool bounded = false;
  {
    // The bag holds what a host's scan would find, so that the answer
    // weighs the room left under the limit.
    Module m(c, false);
    m.RegisterPlaceholders(entries);
    m.Configure(c, c.limitMB);
    m.EnterUsable(entries, c.appVersion);
    bounded = m.bag->IsDiskCacheLimitedDueToDriveSpace();
  }
  const std::uint64_t limit = c.limitMB * kMB;
  const std::string folder = Narrow(c.folder.FullPath());

  if (json) {
    // Ordered as the text form is; numbers stay numbers.
    using Json = nlohmann::ordered_json;
    auto tallies = [](const auto& map, auto key) {
      Json out = Json::object();
      for (const auto& [k, t] : map) out[key(k)] = {{"files", t.files}, {"bytes", t.bytes}};
      return out;
    };
    const Json stats = {
        {"folder", folder},
        {"host_version", Narrow(c.hostVersion)},
        {"app_version", c.appVersion},
        {"files", all.files},
        {"bytes", all.bytes},
        {"cache_files", cache.files},
        {"cache_bytes", cache.bytes},
        {"unreadable_names", unreadable.files},
        {"temporary_files", temporary.files},
        {"stale_temporary_files", stale.files},
        {"stale_temporary_bytes", stale.bytes},
        {"links", links.files},
        {"foreign_files", foreign.files},
        {"by_match_name", tallies(byName, [](const std::string& k) { return k; })},
        {"by_app_version", tallies(byVersion, [](std::uint32_t k) { return Hex(k); })},
        {"limit_bytes", limit},
        {"free_space_floor_bytes", prefs.minVolumeFreeSpace},
        {"volume_free_bytes", volumeFree},
        {"limited_by_drive_space", bounded},
    };
    // A folder name need not be UTF-8: such bytes become U+FFFD, not an exception.
    std::printf("%s\n", stats.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
    return kDone;
  }
  auto line = [](const std::string& key, const std::string& value) {
    std::printf("%-28s %s\n", key.c_str(), value.c_str());
  };
  line("folder", folder);
  line("host version", Narrow(c.hostVersion));
  line("application version", Hex(c.appVersion));
  line("files", std::to_string(all.files));
  line("bytes", Bytes(all.bytes));
  line("cache files", std::to_string(cache.files));
  line("cache bytes", Bytes(cache.bytes));
  line("unreadable names", std::to_string(unreadable.files));
  line("temporary files", std::to_string(temporary.files));
  line("stale temporary files", std::to_string(stale.files));
  line("stale temporary bytes", Bytes(stale.bytes));
  line("links", std::to_string(links.files));
  line("foreign files", std::to_string(foreign.files));
  for (const auto& [name, t] : byName)
    line("match name " + name, std::to_string(t.files) + " files, " + Bytes(t.bytes));
  for (const auto& [version, t] : byVersion)
    line("application version " + Hex(version), std::to_string(t.files) + " files, " + Bytes(t.bytes));
  line("size limit", Bytes(limit));
  line("free-space floor", Bytes(static_cast<std::uint64_t>(prefs.minVolumeFreeSpace)));
  line("volume free", Bytes(volumeFree));
  line("limited by drive space", bounded ? "yes" : "no");
  return kDone;
}

// ---- ls ------------------------------------------------------------------------------------
int List(const Common& c, const std::string& sort) {
  std::vector<Entry> files = Inventory(c.folder);
  files.erase(
      std::remove_if(files.begin(), files.end(), [](const Entry& e) { return e.kind != Entry::kCacheFile; }),
      files.end());
  if (sort == "age") {
    std::stable_sort(files.begin(), files.end(),
                     [](const Entry& a, const Entry& b) { return a.facts.modified < b.facts.modified; });
  } else if (sort == "size") {
    std::stable_sort(files.begin(), files.end(),
                     [](const Entry& a, const Entry& b) { return a.facts.size > b.facts.size; });
  } else if (sort != "name") {
    Refuse("--sort must be age, size or name, not '" + sort + "'");
  }
  std::printf("%-36s %-12s %-10s %6s %12s %-20s %s\n", "GUID", "MATCH", "VERSION", "HEADER", "BYTES",
              "CREATED", "LAST-USE");
  for (const Entry& e : files) {
    std::printf("%-36s %-12s %-10s %6zu %12" PRIu64 " %-20s %s\n", Narrow(e.name.guid.AsString()).c_str(),
                e.name.matchName.c_str(), Hex(e.name.appVersion).c_str(), e.name.header.size(), e.facts.size,
                Time(e.facts.created).c_str(), Time(e.facts.modified).c_str());
  }
  return kDone;
}

// ---- verify --------------------------------------------------------------------------------
int Verify(const Common& c) {
  const std::vector<Entry> entries = Inventory(c.folder);
  std::uint64_t problems = 0;
  auto problem = [&](const Entry& e, const std::string& what) {
    std::printf("%s: %s\n", e.path.c_str(), what.c_str());
    ++problems;
  };
  for (const Entry& e : entries) {
    const std::string unusable = Unusable(e, c.appVersion);
    if (!unusable.empty()) problem(e, unusable);
    if (e.kind == Entry::kLink) problem(e, "a link (the module never follows one)");
    if (e.kind == Entry::kForeign) problem(e, "not a file the module writes");
    if (e.kind != Entry::kCacheFile) continue;
    try {
      if (RK_CacheFileNameOf(e.name) != e.file.GetName())
        problem(e, "the name does not read back as written");
    } catch (const std::invalid_argument&) {
      problem(e, "the name's parts cannot be written again");
    }
    const std::uint32_t block = RK_CacheFileBlockBytes(e.file);
    if (e.facts.size == 0 || e.facts.size % block != 0)
      problem(e, "length " + std::to_string(e.facts.size) + " is not a whole number of " +
                     std::to_string(block) + "-byte buffers");
  }
  std::printf("%zu entries, %" PRIu64 " problem%s\n", entries.size(), problems, problems == 1 ? "" : "s");
  return problems ? kProblems : kDone;
}

// ---- trim ----------------------------------------------------------------------------------
int Trim(const Common& c, std::uint64_t target, bool dryRun) {
  // The module's limit is in whole megabytes: rounded down, so the cache
  // ends at most SIZE.
  const std::uint64_t targetMB = target / kMB;
  if (targetMB >= 0xFFFFFFFFu) Refuse("--to is beyond the module's largest limit");
  if (target % kMB)
    std::printf("rkcache: trimming to %" PRIu64 " MB (the limit is in whole megabytes)\n", targetMB);
  const std::vector<Entry> entries = Inventory(c.folder);
  Module m(c, !dryRun);
  m.RegisterPlaceholders(entries);
  // Trimming cuts to SIZE whatever the volume's free space: no floor.
  rkhost::control::SetPreference("Additional Disk Cache Controls", "Minimum Volume Free Space (Gigabytes)",
                                 "0");
  // The limit's shrink step makes room for the difference under the old
  // limit: starting one megabyte above SIZE, it deletes least recently used
  // files until the cache is at most SIZE, whatever the host's limit.
  m.Configure(c, static_cast<std::uint32_t>(targetMB + 1));
  if (dryRun) {
    m.EnterUsable(entries, c.appVersion);
  } else {
    RK_GlobalSortDir()->ScanDiskCacheDir();
  }
  for (const Entry& e : entries) {
    const std::string why = Unusable(e, c.appVersion);
    if (why.empty()) continue;
    if (dryRun) {
      std::printf("would remove %s (%s)\n", e.path.c_str(), why.c_str());
    } else if (!fs::exists(fs::symlink_status(fs::u8path(e.path)))) {
      std::printf("removed %s (%s)\n", e.path.c_str(), why.c_str());
    }
  }
  const auto deletable = m.bag->GetDeletableCacheFiles();
  const std::int64_t before = m.bag->GetCurrentDiskCacheSize();
  const std::int64_t limit = static_cast<std::int64_t>(targetMB * kMB);
  std::int64_t size = before;
  std::uint64_t count = 0;
  if (dryRun) {
    for (const auto& [file, lastUse] : deletable) {
      if (size <= limit) break;
      const std::uint64_t bytes = file.Size(0);
      std::printf("would delete %s (%" PRIu64 " bytes, last used %s)\n", Narrow(file.FullPath()).c_str(),
                  bytes, Time(lastUse).c_str());
      size -= static_cast<std::int64_t>(bytes);
      ++count;
    }
  } else {
    m.Configure(c, static_cast<std::uint32_t>(targetMB));
    size = m.bag->GetCurrentDiskCacheSize();
    for (const auto& entry : deletable) count += entry.first.Exists() ? 0 : 1;
  }
  std::printf("%s %" PRIu64 " files, %" PRId64 " bytes; the cache %s %zu files, %" PRId64
              " bytes (at most %" PRId64 ")\n",
              dryRun ? "would delete" : "deleted", count, before - size, dryRun ? "would hold" : "holds",
              deletable.size() - count, size, limit);
  if (size > limit) {
    std::printf("rkcache: the cache is still over %" PRId64 " bytes\n", limit);
    return kProblems;
  }
  return kDone;
}

// ---- purge ---------------------------------------------------------------------------------
std::string Bar(int done, int total) {
  const int width = 24;
  const int filled = total > 0 ? std::clamp(done, 0, total) * width / total : 0;
  return "[" + std::string(static_cast<std::size_t>(filled), '#') + std::string(width - filled, '.') + "]";
}

int Purge(const Common& c, bool yes) {
  const int major = LeadingNumber(c.hostVersion);
  if (RK_MajorOfAppVersion(c.appVersion) != major)
    Refuse("the application version's major version (" + std::to_string(RK_MajorOfAppVersion(c.appVersion)) +
           ") is not the host version's leading number (" + std::to_string(major) +
           "); the module will not purge");
  const std::string folder = Narrow(c.folder.FullPath());
  std::uint64_t files = 0, bytes = 0;
  for (const Entry& e : Inventory(c.folder)) ++files, bytes += e.facts.size;
  if (!yes) {
    if (!rktool::IsTerminal(stdin)) Refuse("purge asks first, and stdin is not a terminal: give --yes");
    std::printf("Purge %s (%" PRIu64 " entries, %" PRIu64
                " bytes) and this computer's caches of the other host "
                "versions %d.*? [y/N] ",
                folder.c_str(), files, bytes, major);
    std::fflush(stdout);
    std::string answer;
    std::getline(std::cin, answer);
    if (answer != "y" && answer != "Y" && answer != "yes") {
      std::printf("rkcache: nothing purged\n");
      return kProblems;
    }
  }
  const bool tty = rktool::IsTerminal(stdout);
  {
    Module m(c, false);
    m.Configure(c, c.limitMB);
    int lastTenth = -1;
    m.bag->PurgeAllDiskCaches([&](int done, int total) {
      const int percent = total > 0 ? static_cast<int>(100LL * std::clamp(done, 0, total) / total) : 0;
      if (tty) {
        std::printf("\r%s %3d%%", Bar(done, total).c_str(), percent);
      } else if (percent / 10 > lastTenth) {
        lastTenth = percent / 10;
        std::printf("purging: %d%%\n", percent);
      }
      std::fflush(stdout);
    });
    std::printf(tty ? "\r%s 100%%\n" : "purging: 100%%\n", Bar(1, 1).c_str());
  }
  // The purge never throws: whether it worked is what is left.
  const std::size_t left = Inventory(c.folder).size();
  if (left) {
    std::printf("rkcache: the purge left %zu of %" PRIu64 " entries in %s\n", left, files, folder.c_str());
    return kProblems;
  }
  std::printf("purged %" PRIu64 " entries, %" PRIu64 " bytes from %s\n", files, bytes, folder.c_str());
  return kDone;
}

// ---- The commands ---------------------------------------------------------------------------
struct Command {
  const char* name;
  const char* usage;
  const char* about;
};
const Command kCommands[] = {
    {"stats", "stats ROOT [--json] [options]",
     "What the cache folder holds (files and bytes, stale temporary files, files by match\n"
     "name and application version), the size limit and free-space floor these options\n"
     "give, and whether the volume's free space is what bounds the cache. Changes nothing."},
    {"ls", "ls ROOT [--sort age|size|name] [options]",
     "One line per cache file whose name the module reads: GUID, match name, application\n"
     "version, header length, bytes, creation and last-use time (UTC). Other files are\n"
     "verify's business. Changes nothing."},
    {"verify", "verify ROOT [options]",
     "Checks every entry: names read and read back, the application version, lengths\n"
     "that are whole buffers, no stale temporary file, no link, no foreign file. One\n"
     "line per problem, then a count; exit status 1 if there is any. Changes nothing."},
    {"trim", "trim ROOT --to SIZE [--dry-run] [options]",
     "Deletes the least recently used cache files until the cache is at most SIZE\n"
     "(e.g. 500M, 2G; whole megabytes), the way the module shrinks to a smaller limit.\n"
     "As a host starting on the folder would, it first removes the files the module\n"
     "cannot use (unreadable names, other application versions, stale temporary files).\n"
     "The free-space floor does not apply. --dry-run lists what would go instead."},
    {"purge", "purge ROOT [--yes] [options]",
     "Empties the cache folder, and this computer's caches of the host versions with\n"
     "the same leading number, through the module's purge. Asks first unless --yes."},
};

int Run(int argc, char** argv) {
  if (argc < 2) Refuse("no command given (see rkcache --help)");
  const std::string name = argv[1];
  if (name == "--help" || name == "-h") {
    std::printf(
        "usage: rkcache COMMAND ROOT [options]\n\n"
        "Looks into a host's disk cache, checks it, trims it and purges it.\n\ncommands:\n");
    for (const Command& c : kCommands) std::printf("  %s\n", c.usage);
    std::printf("\n'rkcache COMMAND --help' tells more; 'rkcache --version' the version.\n");
    return kDone;
  }
  if (name == "--version") {
    std::printf("rkcache %s\n", RK_Version());
    return kDone;
  }
  const Command* command = nullptr;
  for (const Command& c : kCommands)
    if (name == c.name) command = &c;
  if (!command) Refuse("unknown command '" + name + "' (see rkcache --help)");

  po::options_description own("Options");
  if (name == "stats") own.add_options()("json", "print the same as one JSON object");
  if (name == "ls")
    own.add_options()("sort", po::value<std::string>()->value_name("KEY")->default_value("age"),
                      "age (least recently used first), size (largest first) or name");
  if (name == "trim")
    own.add_options()("to", po::value<std::string>()->value_name("SIZE"), "the size to trim to")(
        "dry-run", "list what would be deleted, and delete nothing");
  if (name == "purge") own.add_options()("yes,y", "purge without asking");

  po::variables_map vm;
  Common c;
  try {
    if (!ParseCommandLine(std::vector<std::string>(argv + 2, argv + argc), command->usage, command->about,
                          own, vm, c))
      return kDone;
  } catch (const Refusal& r) {
    Refuse(name + ": " + r.what());
  }
  if (name == "stats") return Stats(c, vm.count("json") != 0);
  if (name == "ls") return List(c, vm["sort"].as<std::string>());
  if (name == "verify") return Verify(c);
  if (name == "trim") {
    if (!vm.count("to")) Refuse("trim: --to SIZE is required");
    return Trim(c, ParseSize(vm["to"].as<std::string>()), vm.count("dry-run") != 0);
  }
  return Purge(c, vm.count("yes") != 0);
}

}  // namespace

int main(int argc, char** argv) {
  // The host's log (the module's start and stop lines, its reports) would
  // mix with the tool's output; the tool says what went wrong itself.
  rkhost::control::SetLogSink([](const std::string&) {});
  rkhost::control::MakeCurrentThreadMain();
  try {
    return Run(argc, argv);
  } catch (const Refusal& r) {
    std::fprintf(stderr, "rkcache: %s\n", r.what());
    return kRefused;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "rkcache: %s\n", e.what());
    return kRefused;
  } catch (int code) {
    std::fprintf(stderr, "rkcache: the module failed (error %s)\n",
                 Hex(static_cast<std::uint32_t>(code)).c_str());
    return kRefused;
  }
}
