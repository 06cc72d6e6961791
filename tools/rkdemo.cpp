// rkdemo: a small simulated render host that keeps its rendered frames in
// the cache, the way a real host does, in memory and on disk.
//
// The host renders frames of a few clips. Each frame is an item of the
// host's own RK_Stuff subclass, keyed by a GUID made from its clip and
// frame numbers. Render threads ask the cache first (a receipt's
// FindAndCheckout, which reads a frame back from its disk cache file when
// only the file is left); on a miss they render the frame, a deliberately
// costly computation, and enter it with its compute time, which lets the
// cache write it to disk in the background. The host counts the bytes its
// frames hold in the memory statistic and asks the cache to free memory
// whenever that exceeds the budget. A viewer's session is played: playback,
// scrubbing back and forth, and jumps.
//
// The disk cache outlives the process: at start the host scans the folder,
// so the frames of earlier runs come back from disk instead of being
// rendered again. Each frame's file carries its identity and an xxHash of
// its pixels, so a file that reads back wrong is caught, dropped by the
// cache and the frame rendered again.
#include <algorithm>
#include <atomic>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/program_options.hpp>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "demo_frame.h"
#include "host/control.h"
#include "plinth/config.h"
#include "plinth/text.h"
#include "plinthview/ui.h"
#include "rkcache/rkcache.h"
#include "terminal.h"

namespace {

namespace fs = std::filesystem;
namespace po = boost::program_options;
using Clock = std::chrono::steady_clock;

// ---- Options ------------------------------------------------------------------
enum class Workload { kPlayback, kScrub, kJumps, kMixed };

struct Options {
  int frames = 240;  // distinct frames across all clips
  int width = 192;
  int height = 108;
  int budgetMB = 8;
  int threads = 2;
  Workload workload = Workload::kMixed;
  unsigned seed = 1;
  bool diskCache = true;
  std::string diskCacheRoot;  // absolute; empty until resolved
  int diskLimitMB = 256;
  int minFreeGB = 1;
  bool purge = false;
};

[[noreturn]] void BadOption(const std::string& message) {
  std::fprintf(stderr, "rkdemo: %s\nTry 'rkdemo --help'.\n", message.c_str());
  std::exit(2);
}

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "rkdemo: %s\n", message.c_str());
  std::exit(1);
}

long ParseNumber(const std::string& option, const std::string& text, long low, long high) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || value < low || value > high) {
    BadOption(option + " needs a whole number from " + std::to_string(low) + " to " + std::to_string(high) +
              ", not '" + text + "'");
  }
  return value;
}

// The per-user cache folder of the XDG base directories: $XDG_CACHE_HOME
// (ignored unless absolute, as the convention says), else ~/.cache.
std::string DefaultDiskCacheRoot() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && xdg[0] == '/') return (fs::path(xdg) / "rkdemo").string();
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return (fs::path(home) / ".cache" / "rkdemo").string();
  return {};
}

Options ParseOptions(int argc, char** argv) {
  po::options_description desc("Options");
  // Numbers are taken as text and checked here, so that every bad value
  // gets the same kind of message, with its allowed range.
  desc.add_options()("frames", po::value<std::string>()->value_name("N"),
                     "distinct frames, spread over 4 clips (default 240)")(
      "frame-size", po::value<std::string>()->value_name("WxH"), "frame size in pixels (default 192x108)")(
      "budget", po::value<std::string>()->value_name("MB"), "memory budget for frames (default 8)")(
      "threads", po::value<std::string>()->value_name("N"), "render threads, 1 to 64 (default 2)")(
      "workload", po::value<std::string>()->value_name("KIND"),
      "playback, scrub, jumps or mixed (default mixed)")("seed", po::value<std::string>()->value_name("N"),
                                                         "seed of the viewer's session (default 1)")(
      "disk-cache", po::value<std::string>()->value_name("DIR"),
      "folder that holds the disk cache, created if missing (default $XDG_CACHE_HOME/rkdemo, else "
      "~/.cache/rkdemo)")("disk-limit", po::value<std::string>()->value_name("MB"),
                          "size limit of the disk cache (default 256)")(
      "min-free-space", po::value<std::string>()->value_name("GB"),
      "free space the disk cache always leaves on its volume, 0 for none (default 1)")(
      "no-disk-cache", "keep frames in memory only")(
      "purge", "empty the disk cache, showing its progress, and exit")("help,h", "this text");

  po::variables_map vm;
  try {
    // No abbreviated option names: --frame would be ambiguous, and a
    // script that relies on a guess breaks when an option is added.
    const int style = po::command_line_style::default_style & ~po::command_line_style::allow_guessing;
    // No positional arguments: an empty description makes any of them an error.
    const po::positional_options_description none;
    po::store(po::command_line_parser(argc, argv).options(desc).positional(none).style(style).run(), vm);
    po::notify(vm);
  } catch (const po::error& e) {
    BadOption(e.what());
  }

  Options o;
  if (vm.count("help")) {
    const std::string root = DefaultDiskCacheRoot();
    std::printf(
        "usage: rkdemo [options]\n"
        "\n"
        "A simulated render host: render threads ask the cache for frames, render\n"
        "and enter those it lacks, and keep within a memory budget. Frames worth\n"
        "keeping go to a disk cache in the background; a later run finds them\n"
        "there and reads them back instead of rendering them again.\n"
        "\n");
    desc.print(std::cout);
    std::printf(
        "\n"
        "The disk cache's files are below DIR, in\n"
        "  DIR/Orvane/Vexilla/<version>/Disk Cache - <computer>.noindex\n"
        "The default DIR here is %s.\n",
        root.empty() ? "not known ($HOME is not set): give --disk-cache" : root.c_str());
    std::exit(0);
  }

  auto text = [&](const char* name) { return vm[name].as<std::string>(); };
  auto number = [&](const char* name, long low, long high) {
    return ParseNumber(std::string("--") + name, text(name), low, high);
  };
  if (vm.count("frames")) o.frames = static_cast<int>(number("frames", 4, 1000000));
  if (vm.count("frame-size")) {
    const std::string size = text("frame-size");
    const std::size_t x = size.find('x');
    if (x == std::string::npos) BadOption("--frame-size needs WIDTHxHEIGHT, not '" + size + "'");
    o.width = static_cast<int>(ParseNumber("--frame-size", size.substr(0, x), 1, 8192));
    o.height = static_cast<int>(ParseNumber("--frame-size", size.substr(x + 1), 1, 8192));
  }
  if (vm.count("budget")) o.budgetMB = static_cast<int>(number("budget", 1, 1 << 20));
  if (vm.count("threads")) o.threads = static_cast<int>(number("threads", 1, 64));
  if (vm.count("workload")) {
    const std::string kind = text("workload");
    if (kind == "playback") {
      o.workload = Workload::kPlayback;
    } else if (kind == "scrub") {
      o.workload = Workload::kScrub;
    } else if (kind == "jumps") {
      o.workload = Workload::kJumps;
    } else if (kind == "mixed") {
      o.workload = Workload::kMixed;
    } else {
      BadOption("--workload must be playback, scrub, jumps or mixed, not '" + kind + "'");
    }
  }
  if (vm.count("seed")) o.seed = static_cast<unsigned>(number("seed", 0, 2147483647));

  o.diskCache = vm.count("no-disk-cache") == 0;
  o.purge = vm.count("purge") != 0;
  if (!o.diskCache) {
    for (const char* name : {"disk-cache", "disk-limit", "min-free-space", "purge"}) {
      if (vm.count(name))
        BadOption(std::string("--no-disk-cache and --") + name + " cannot be used together");
    }
    return o;
  }
  if (vm.count("disk-limit")) o.diskLimitMB = static_cast<int>(number("disk-limit", 1, 1 << 20));
  if (vm.count("min-free-space")) o.minFreeGB = static_cast<int>(number("min-free-space", 0, 1 << 20));
  if (vm.count("disk-cache")) {
    const std::string dir = text("disk-cache");
    if (dir.empty()) BadOption("--disk-cache needs a folder");
    std::error_code ec;
    const fs::path absolute = fs::absolute(fs::path(dir), ec);
    if (ec) BadOption("--disk-cache: cannot make '" + dir + "' absolute: " + ec.message());
    o.diskCacheRoot = absolute.lexically_normal().string();
  } else {
    o.diskCacheRoot = DefaultDiskCacheRoot();
    if (o.diskCacheRoot.empty())
      Fail("no per-user cache folder ($XDG_CACHE_HOME and $HOME are not set); give --disk-cache DIR");
  }
  // The module wants a folder path without a trailing separator.
  while (o.diskCacheRoot.size() > 1 && o.diskCacheRoot.back() == '/') o.diskCacheRoot.pop_back();
  return o;
}

// Creates the folder and its missing parents, private to the user (the
// XDG convention for cache folders it creates). Folders that exist are
// left as they are.
void EnsureFolder(const std::string& path) {
  std::vector<fs::path> missing;
  for (fs::path p(path);; p = p.parent_path()) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(p, ec);
    if (status.type() != fs::file_type::not_found) break;  // there, or not ours to tell
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    std::error_code ec;
    if (!fs::create_directory(*it, ec) && ec)
      Fail("cannot create the disk cache folder " + it->string() + ": " + ec.message());
    fs::permissions(*it, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  std::error_code ec;
  if (!fs::is_directory(path, ec))
    Fail("the disk cache folder " + path + (ec ? " cannot be reached: " + ec.message() : " is not a folder"));
}

// ---- Disk traffic, counted by the frames' own Write and Read ----------------------------
std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct DiskTraffic {
  std::atomic<std::uint64_t> framesWritten{0}, bytesWritten{0};
  std::atomic<std::uint64_t> framesRead{0}, bytesRead{0}, readNanos{0};
  std::atomic<std::uint64_t> readBackWrong{0};  // failed their check or could not be read
  std::atomic<int> writesInProgress{0};
  std::atomic<std::int64_t> lastWrite{0};     // NowNanos() when a write last started or ended
  std::atomic<std::int64_t> lastReadBack{0};  // NowNanos() when a read-back last ended
};
DiskTraffic g_disk;

// Read-backs done by the calling thread: a check-out that succeeded while
// this moved was served from disk. The cache reads an item back on the
// thread that checks it out.
thread_local std::uint64_t t_readBacks = 0;

// ---- The host's item: a rendered frame ---------------------------------------------
// The frame's cache file (its name's header bytes and its payload) is
// demo_frame.h's. A file that reads back wrong makes Read throw: the cache
// deletes the file and the check-out fails, so the request becomes a miss
// and the frame is rendered again.
using rkdemo::FrameId;
using rkdemo::kClips;
constexpr char kMatchName[] = "frame";

class Frame : public RK_Stuff {
 public:
  // A request (no pixels) or, once Render or Read has run, a frame in memory.
  Frame(int clip, int frame, int width, int height)
      : clip_(clip), frame_(frame), width_(width), height_(height) {
    SetGuid(rkdemo::FrameGuid(clip, frame));
  }

  // Builds an empty frame from the header of its cache file (the factory
  // the scan uses). A header that cannot be one of ours throws, and the
  // scan deletes the file.
  static boost::intrusive_ptr<RK_Stuff> FromHeader(const RK_HeaderBytes& header) {
    const FrameId id = rkdemo::DecodeFrameHeader(header);
    return new Frame(id.clip, id.frame, id.width, id.height);
  }

  // The costly part: a few iterations of an escape-time fractal per pixel,
  // a stand-in for real rendering work.
  void Render() {
    std::vector<std::uint32_t> pixels(PixelCount());
    const double zoom = 1.0 + 0.01 * frame_;
    const double cx = -0.743643 + 0.02 * clip_, cy = 0.131825;
    for (int y = 0; y < height_; ++y) {
      for (int x = 0; x < width_; ++x) {
        const double re = cx + (x - width_ / 2.0) / (width_ * zoom);
        const double im = cy + (y - height_ / 2.0) / (height_ * zoom);
        double zr = 0, zi = 0;
        int n = 0;
        while (n < 64 && zr * zr + zi * zi < 4.0) {
          const double t = zr * zr - zi * zi + re;
          zi = 2 * zr * zi + im;
          zr = t;
          ++n;
        }
        pixels[static_cast<std::size_t>(y) * width_ + x] =
            0xFF000000u | static_cast<std::uint32_t>(n * 0x020304);
      }
    }
    Adopt(std::move(pixels));
  }

  bool IdenticalRequest(const RK_Stuff* request) const override { return Matches(request); }
  bool CanSatisfyRequest(const RK_Stuff* request) const override { return Matches(request); }
  std::uint32_t GetSizeInBytes() override { return static_cast<std::uint32_t>(Bytes()); }
  bool FreeMemory() override {
    if (!inMemory_.exchange(false)) return false;
    std::vector<std::uint32_t>().swap(pixels_);
    HK_TrackBytes(-static_cast<std::int64_t>(Bytes()));
    return true;
  }
  bool IsInMemory() override { return inMemory_.load(); }

  // ---- The disk cache ----
  bool CanDiskCache() const override { return true; }
  const char* GetSubclassMatchname() const override { return kMatchName; }
  void GetHeader(RK_HeaderBytes& header) const override { rkdemo::EncodeFrameHeader(Id(), header); }

  // Runs on a background writer holding a read-only check-out, so the
  // pixels stay put.
  void Write(plinth::filesupport::OByteStream& stream) const override {
    InProgress busy;
    const std::size_t written = rkdemo::WriteFramePayload(stream, Id(), pixels_.data());
    g_disk.framesWritten.fetch_add(1);
    g_disk.bytesWritten.fetch_add(written);
  }

  // Runs while the checking-out thread holds the cache lock. The file holds
  // the payload then padding, so the frame's own size says where it ends.
  void Read(plinth::filesupport::IByteStream& stream) override {
    const Clock::time_point start = Clock::now();
    try {
      std::vector<std::uint32_t> pixels = rkdemo::ReadFramePayload(stream, Id());
      Adopt(std::move(pixels));
    } catch (...) {
      g_disk.readBackWrong.fetch_add(1);
      g_disk.lastReadBack.store(NowNanos());
      throw;
    }
    g_disk.framesRead.fetch_add(1);
    g_disk.bytesRead.fetch_add(rkdemo::kFrameRecordBytes + Bytes());
    g_disk.readNanos.fetch_add(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()));
    g_disk.lastReadBack.store(NowNanos());
    ++t_readBacks;
  }

  // REQUIRES: the caller holds a check-out.
  std::uint32_t Pixel(int x, int y) const { return pixels_[static_cast<std::size_t>(y) * width_ + x]; }

 protected:
  ~Frame() override { FreeMemory(); }

 private:
  // Marks a write as running, for the wait for background writes.
  struct InProgress {
    InProgress() {
      g_disk.writesInProgress.fetch_add(1);
      g_disk.lastWrite.store(NowNanos());
    }
    ~InProgress() {
      g_disk.lastWrite.store(NowNanos());
      g_disk.writesInProgress.fetch_sub(1);
    }
  };

  FrameId Id() const { return {clip_, frame_, width_, height_}; }
  std::size_t PixelCount() const { return static_cast<std::size_t>(width_) * height_; }
  std::size_t Bytes() const { return PixelCount() * sizeof(std::uint32_t); }
  bool Matches(const RK_Stuff* request) const {
    const auto* other = dynamic_cast<const Frame*>(request);
    return other && other->clip_ == clip_ && other->frame_ == frame_ && other->width_ == width_ &&
           other->height_ == height_;
  }
  void Adopt(std::vector<std::uint32_t>&& pixels) {
    HK_TrackBytes(static_cast<std::int64_t>(Bytes()));
    pixels_ = std::move(pixels);
    inMemory_.store(true);
  }

  const int clip_, frame_, width_, height_;
  std::atomic<bool> inMemory_{false};
  std::vector<std::uint32_t> pixels_;  // written before entering the cache or under its lock
};

// ---- The viewer's session ------------------------------------------------------------
struct Request {
  int clip;
  int frame;
};

std::vector<Request> MakeSession(const Options& o) {
  const int perClip = std::max(1, o.frames / kClips);
  const std::size_t total = static_cast<std::size_t>(o.frames) * 6;
  std::mt19937 rng(o.seed);
  std::vector<Request> out;
  out.reserve(total);
  int clip = 0, frame = 0;
  auto emit = [&](int f) { out.push_back({clip, std::clamp(f, 0, perClip - 1)}); };
  auto playback = [&](int length) {
    for (int i = 0; i < length && out.size() < total; ++i) emit((frame + i) % perClip);
    frame = (frame + length) % perClip;
  };
  auto scrub = [&](int length) {
    // Back and forth around the playhead, at changing speeds.
    int velocity = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < length && out.size() < total; ++i) {
      if (rng() % 12 == 0) velocity = -velocity;
      frame = std::clamp(frame + velocity, 0, perClip - 1);
      emit(frame);
    }
  };
  auto jump = [&]() {
    clip = static_cast<int>(rng() % kClips);
    frame = static_cast<int>(rng() % perClip);
  };
  while (out.size() < total) {
    Workload w = o.workload;
    if (w == Workload::kMixed) w = static_cast<Workload>(rng() % 3);
    switch (w) {
      case Workload::kPlayback:
        playback(perClip / 2 + 1);
        break;
      case Workload::kScrub:
        scrub(40);
        break;
      case Workload::kJumps:
        jump();
        playback(8 + static_cast<int>(rng() % 24));
        break;
      case Workload::kMixed:
        break;
    }
  }
  return out;
}

// ---- Counters ---------------------------------------------------------------------------
struct Stats {
  std::atomic<std::uint64_t> requests{0}, memoryHits{0}, diskHits{0}, rendered{0}, renderNanos{0};
  std::atomic<std::uint64_t> freedBytes{0}, freeCalls{0};
};

std::uint64_t MemoryStat() {
  std::uint64_t value = 0;
  HK_GetMemoryStat(HK_MemStatItemBytes, &value);
  return value;
}

// Keeps the frames within the budget: frees a tenth more than the excess,
// so that the cache is not asked again at once.
void KeepWithinBudget(const boost::shared_ptr<RK_Bag>& bag, std::uint64_t budget, Stats& stats) {
  const std::uint64_t before = MemoryStat();
  if (before <= budget) return;
  bag->FreeUpSomeMemory(before - budget + budget / 10);
  const std::uint64_t after = MemoryStat();
  stats.freeCalls.fetch_add(1);
  if (after < before) stats.freedBytes.fetch_add(before - after);
}

// Shows the frame to the viewer: reads a few pixels, as a display would.
std::uint32_t Show(const Frame& frame, int width, int height) {
  return frame.Pixel(0, 0) ^ frame.Pixel(width / 2, height / 2) ^ frame.Pixel(width - 1, height - 1);
}

void RenderThread(const Options& o, const std::vector<Request>& session, std::atomic<std::size_t>& next,
                  const boost::shared_ptr<RK_Bag>& bag, std::uint64_t budget, Stats& stats) {
  rkhost::control::SetCurrentThreadIsRenderThread(true);
  std::uint32_t shown = 0;
  for (;;) {
    const std::size_t index = next.fetch_add(1);
    if (index >= session.size()) break;
    const Request& r = session[index];
    boost::intrusive_ptr<Frame> request(new Frame(r.clip, r.frame, o.width, o.height));
    stats.requests.fetch_add(1);
    bool hit = false;
    {
      // A frame that is only on disk is read back during the check-out.
      RK_ScCheckout receipt;
      const std::uint64_t readBacks = t_readBacks;
      if (receipt.FindAndCheckout(request.get(), RK_Checkout_ReadOnly)) {
        hit = true;
        (t_readBacks != readBacks ? stats.diskHits : stats.memoryHits).fetch_add(1);
        shown ^= Show(*static_cast<Frame*>(receipt.GetStuff()), o.width, o.height);
      }
    }
    if (!hit) {
      // A miss: render, show, and keep the result for next time.
      const Clock::time_point start = Clock::now();
      request->Render();
      const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
      stats.rendered.fetch_add(1);
      stats.renderNanos.fetch_add(static_cast<std::uint64_t>(nanos));
      shown ^= Show(*request, o.width, o.height);
      request->AddToBagAndSortDir(bag, boost::posix_time::microseconds(nanos / 1000));
    }
    // Read-backs take memory as renders do.
    KeepWithinBudget(bag, budget, stats);
  }
  // Keeps the display reads from being optimised away.
  if (shown == 0x12345678u) std::fputs("", stdout);
}

std::string Megabytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

// "1 frame", "2 frames".
std::string Count(std::uint64_t n, const char* noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

std::string Bar(std::uint64_t done, std::uint64_t total) {
  const int width = 24;
  const std::uint64_t t = std::max<std::uint64_t>(total, 1);
  const int filled = static_cast<int>(std::min<std::uint64_t>(done, t) * width / t);
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.resize(width, '.');
  return "[" + bar + "]";
}

void ShowProgress(const Stats& stats, std::size_t total, bool tty, bool final) {
  const std::uint64_t requests = stats.requests.load();
  const std::uint64_t hits = stats.memoryHits.load() + stats.diskHits.load();
  const double hitRate = requests ? 100.0 * static_cast<double>(hits) / static_cast<double>(requests) : 0.0;
  std::printf("%s%s %3d%%  requests %" PRIu64 "  hit rate %5.1f%%  from disk %" PRIu64 "  rendered %" PRIu64
              "  in memory %s%s",
              tty ? "\r" : "", Bar(requests, total).c_str(),
              static_cast<int>(100.0 * requests / std::max<std::size_t>(total, 1)), requests, hitRate,
              stats.diskHits.load(), stats.rendered.load(), Megabytes(MemoryStat()).c_str(), tty ? "" : "\n");
  if (tty && final) std::printf("\n");
  std::fflush(stdout);
}

const char* WorkloadName(Workload w) {
  switch (w) {
    case Workload::kPlayback:
      return "playback";
    case Workload::kScrub:
      return "scrub";
    case Workload::kJumps:
      return "jumps";
    case Workload::kMixed:
      return "mixed";
  }
  return "?";
}

std::string Narrow(const plinth::ustring& text) {
  return plinth::utility::UTF16to8(text);
}

// The cache files below a folder, counted by walking it (links are not
// followed): what is really on disk, whatever the cache believes.
struct FolderContents {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

FolderContents CountCacheFiles(const std::string& folder) {
  FolderContents c;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code statError;
    if (it->is_regular_file(statError) && it->path().extension() == ".vxcache") {
      ++c.files;
      c.bytes += it->file_size(statError);
    }
  }
  return c;
}

// ---- The disk cache's settings ----------------------------------------------------------
// The host's version, in the platform's text form and in the module's
// packed form (major version 1 in bits 19-21). The purge refuses to run
// when the two disagree; files of another packed version are not entered.
constexpr char16_t kClientVersion[] = u"1.0";
constexpr std::uint32_t kAppVersion = 0x00080000;

constexpr char kPrefSection[] = "Additional Disk Cache Controls";
constexpr char kPrefMinFreeSpace[] = "Minimum Volume Free Space (Gigabytes)";

// Points the global bag's disk cache at the options' folder and turns it on.
// Exits with a message when the folder cannot be used.
void ConfigureDiskCache(const Options& o, const boost::shared_ptr<RK_Bag>& bag) {
  EnsureFolder(o.diskCacheRoot);
  rkhost::control::SetPreference(kPrefSection, kPrefMinFreeSpace, std::to_string(o.minFreeGB));
  try {
    bag->SetDiskCacheInfo(plinth::filesupport::Dir(plinth::utility::UTF8to16(o.diskCacheRoot)),
                          static_cast<std::uint32_t>(o.diskLimitMB), kAppVersion);
  } catch (int code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(code));
    Fail("cannot use " + o.diskCacheRoot + " for the disk cache (error " + text +
         "); try --disk-cache DIR or --no-disk-cache");
  } catch (const std::exception& e) {
    Fail("cannot use " + o.diskCacheRoot + " for the disk cache: " + e.what());
  }
  bag->EnableDiskCache(true);
}

// Empties the disk cache, showing its progress: a bar on a terminal, a line
// per tenth otherwise. The callback runs on this thread, inside the purge.
int Purge(const boost::shared_ptr<RK_Bag>& bag, bool tty) {
  const std::string folder = Narrow(bag->GetDiskCacheDirSpec().FullPath());
  const FolderContents before = CountCacheFiles(folder);
  std::printf("rkdemo: purging the disk cache in %s (%" PRIu64 " files, %s)\n", folder.c_str(), before.files,
              Megabytes(before.bytes).c_str());
  std::fflush(stdout);
  struct Shown {
    int lastTenth = -1;
  } shown;
  const Clock::time_point start = Clock::now();
  bag->PurgeAllDiskCaches([&shown, tty](int done, int total) {
    const int percent = total > 0 ? static_cast<int>(100LL * std::min(done, total) / total) : 0;
    if (tty) {
      std::printf(
          "\r%s %3d%%",
          Bar(static_cast<std::uint64_t>(std::max(done, 0)), static_cast<std::uint64_t>(std::max(total, 0)))
              .c_str(),
          percent);
    } else if (percent / 10 > shown.lastTenth) {
      shown.lastTenth = percent / 10;
      std::printf("purging: %d%%\n", percent);
    }
    std::fflush(stdout);
  });
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf(tty ? "\r%s 100%%\n" : "purging: 100%%\n", Bar(1, 1).c_str());
  // The purge never throws; whether it worked is what is left in the folder.
  const FolderContents after = CountCacheFiles(folder);
  if (after.files == 0) {
    std::printf("rkdemo: purged %" PRIu64 " files (%s) in %.2f s; the disk cache is empty\n", before.files,
                Megabytes(before.bytes).c_str(), seconds);
    return 0;
  }
  std::printf("rkdemo: the purge left %" PRIu64 " of %" PRIu64 " files (%s) in the disk cache\n", after.files,
              before.files, Megabytes(after.bytes).c_str());
  return 1;
}

// Background writes are paused for at least 3 seconds after any read-back
// and stopping the module drops writes still queued, so the host waits for
// them first: until nothing is left to write (allWritten), or until no
// write has run and the cache's size has not moved for a while and the
// pause after the last read-back is surely over (the module checks every
// second whether it may resume). Returns false if it gave up.
template <class AllWritten>
bool WaitForBackgroundWrites(const boost::shared_ptr<RK_Bag>& bag, bool tty, AllWritten&& allWritten,
                             double& waited) {
  constexpr std::int64_t kQuietNanos = 2'500'000'000;      // no write, no size change
  constexpr std::int64_t kAfterReadNanos = 5'000'000'000;  // the 3-second pause, a resume check, slack
  constexpr std::int64_t kLimitNanos = 30'000'000'000;
  const std::int64_t start = NowNanos();
  std::int64_t size = bag->GetCurrentDiskCacheSize();
  std::int64_t lastChange = start;
  bool done = false;
  for (;;) {
    const std::int64_t now = NowNanos();
    const std::int64_t current = bag->GetCurrentDiskCacheSize();
    if (current != size) {
      size = current;
      lastChange = now;
    }
    const std::int64_t lastWrite = std::max(lastChange, g_disk.lastWrite.load());
    if (g_disk.writesInProgress.load() == 0 &&
        (allWritten() ||
         (now - lastWrite >= kQuietNanos && now - g_disk.lastReadBack.load() >= kAfterReadNanos))) {
      done = true;
      break;
    }
    if (now - start >= kLimitNanos) break;
    if (tty) {
      std::printf("\rfinishing background disk writes: %s in the disk cache, %.1f s",
                  Megabytes(static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0))).c_str(),
                  static_cast<double>(now - start) / 1e9);
      std::fflush(stdout);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  waited = static_cast<double>(NowNanos() - start) / 1e9;
  if (tty) std::printf("\r\033[K");
  return done;
}

// Where each frame of the session is now, asked without reading anything
// back or counting as a use.
struct Whereabouts {
  std::size_t distinct = 0, onDisk = 0, memoryOnly = 0, gone = 0;
};

Whereabouts Locate(const Options& o, const std::vector<Request>& session) {
  std::set<std::pair<int, int>> frames;
  for (const Request& r : session) frames.insert({r.clip, r.frame});
  Whereabouts w;
  w.distinct = frames.size();
  for (const auto& [clip, frame] : frames) {
    const boost::intrusive_ptr<Frame> request(new Frame(clip, frame, o.width, o.height));
    RK_ScCheckout receipt;
    if (!receipt.FindAndCheckout(request.get(), RK_Checkout_ReadOnly | RK_Checkout_DontRead)) {
      ++w.gone;
      continue;
    }
    if (receipt.IsOnDisk()) {
      ++w.onDisk;
    } else {
      ++w.memoryOnly;
    }
    receipt.Checkin(RK_Checkin_KeepLastUse, boost::posix_time::time_duration());
  }
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseOptions(argc, argv);
  const bool tty = rktool::IsTerminal(stdout);
  // The host's log (the module's start and stop lines, reclamation
  // statistics) would interleave with the progress display; it is kept
  // quiet here.
  rkhost::control::SetLogSink([](const std::string&) {});

  rkhost::control::MakeCurrentThreadMain();
  // The cache scans its folder only while the application is frontmost, as
  // a desktop host's would be while its user works in it.
  plinthview::ui::UI_NodeManager::Get(false)->SetApplicationFrontmost(true);
  plinth::config::SetClientInternalVersion(kClientVersion);
  RK_Birth(false);
  int exitCode = 0;
  {
    const boost::shared_ptr<RK_Bag> bag = RK_GlobalBag();
    // Registered before the disk cache is configured: configuring it queues
    // the first scan, which builds frames from their files' headers.
    RK_Stuff::RegisterFactory(kMatchName, &Frame::FromHeader);

    std::uint64_t foundFrames = 0;
    std::int64_t foundBytes = 0;
    std::string folder;
    if (o.diskCache) {
      ConfigureDiskCache(o, bag);
      folder = Narrow(bag->GetDiskCacheDirSpec().FullPath());
      if (o.purge) {
        exitCode = Purge(bag, tty);
        RK_StopAllAsyncWork();
        RK_Death();
        return exitCode;
      }
      // Enters the earlier runs' files now, before the first request, rather
      // than whenever the queued first scan gets to run.
      RK_GlobalSortDir()->ScanDiskCacheDir();
      foundFrames = bag->GetStuffCount();
      foundBytes = bag->GetCurrentDiskCacheSize();
    }

    const std::uint64_t budget = static_cast<std::uint64_t>(o.budgetMB) * 1024 * 1024;
    const std::vector<Request> session = MakeSession(o);
    const std::uint64_t frameBytes = static_cast<std::uint64_t>(o.width) * o.height * 4;
    std::printf(
        "rkdemo: %d frames of %dx%d (%s each) in %d clips, budget %d MB, %d render thread%s, "
        "workload %s, %zu requests\n",
        o.frames, o.width, o.height, Megabytes(frameBytes).c_str(), kClips, o.budgetMB, o.threads,
        o.threads == 1 ? "" : "s", WorkloadName(o.workload), session.size());
    if (o.diskCache) {
      std::printf("rkdemo: disk cache in %s, limit %d MB; %s (%s) found from earlier runs\n", folder.c_str(),
                  o.diskLimitMB, Count(foundFrames, "frame").c_str(),
                  Megabytes(static_cast<std::uint64_t>(foundBytes)).c_str());
    } else {
      std::printf("rkdemo: no disk cache (--no-disk-cache)\n");
    }
    std::fflush(stdout);

    Stats stats;
    std::atomic<std::size_t> next{0};
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> threads;
    try {
      for (int t = 0; t < o.threads; ++t)
        threads.emplace_back(RenderThread, std::cref(o), std::cref(session), std::ref(next), std::cref(bag),
                             budget, std::ref(stats));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "rkdemo: cannot start render threads: %s\n", e.what());
      exitCode = 1;
      // No thread may wait for requests that nobody will take.
      next.store(session.size());
    }
    // Live progress: one updating line on a terminal, a line a second otherwise.
    // Polled more often than shown, so that the wall time is not rounded up
    // to the display's period.
    const auto period = tty ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1000);
    std::uint64_t shownRequests = ~std::uint64_t(0);
    Clock::time_point shownAt = start;
    while (stats.requests.load() < session.size() && exitCode == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (Clock::now() - shownAt < period) continue;
      shownAt = Clock::now();
      shownRequests = stats.requests.load();
      ShowProgress(stats, session.size(), tty, false);
    }
    for (std::thread& t : threads) t.join();
    if (tty || shownRequests != stats.requests.load()) ShowProgress(stats, session.size(), tty, true);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();

    bool writesFinished = true;
    double waited = 0.0;
    Whereabouts where;
    if (o.diskCache) {
      // Frames in memory only are the ones a queued write may still be for.
      writesFinished = WaitForBackgroundWrites(
          bag, tty, [&] { return Locate(o, session).memoryOnly == 0; }, waited);
      where = Locate(o, session);
    }

    const std::uint64_t requests = stats.requests.load();
    const std::uint64_t memoryHits = stats.memoryHits.load(), diskHits = stats.diskHits.load();
    const std::uint64_t hits = memoryHits + diskHits;
    const std::uint64_t rendered = stats.rendered.load();
    const double renderSeconds = static_cast<double>(stats.renderNanos.load()) / 1e9;
    const double readSeconds = static_cast<double>(g_disk.readNanos.load()) / 1e9;
    const double perFrame = rendered ? renderSeconds / static_cast<double>(rendered) : 0.0;
    std::uint64_t memoryBytes = 0, diskBytes = 0;
    bag->GetCacheSizesInBytes(memoryBytes, diskBytes);

    std::printf("\nSummary\n");
    std::printf("  requests            %" PRIu64 "\n", requests);
    std::printf("  hits                %" PRIu64 " (%" PRIu64 " in memory, %" PRIu64
                " read back from disk)\n",
                hits, memoryHits, diskHits);
    std::printf("  misses              %" PRIu64 "\n", requests - hits);
    std::printf("  hit rate            %.1f%%\n", requests ? 100.0 * hits / requests : 0.0);
    std::printf("  frames rendered     %" PRIu64 "\n", rendered);
    if (rendered) {
      std::printf("  rendering time      %.2f s (%.2f ms a frame)\n", renderSeconds, perFrame * 1000.0);
      std::printf("  without a cache     %.2f s (every request rendered)\n",
                  perFrame * static_cast<double>(requests));
      std::printf("  saved               %.2f s (reading back from disk took %.2f s)\n",
                  perFrame * static_cast<double>(requests) - renderSeconds - readSeconds, readSeconds);
    } else {
      std::printf("  rendering time      none\n");
      std::printf("  without a cache     not known (nothing was rendered to time)\n");
    }
    std::printf("  items held          %zu\n", bag->GetStuffCount());
    std::printf("  bytes held          %s in memory, %s on disk\n", Megabytes(memoryBytes).c_str(),
                Megabytes(diskBytes).c_str());
    std::printf("  memory freed        %s in %" PRIu64 " calls\n", Megabytes(stats.freedBytes.load()).c_str(),
                stats.freeCalls.load());
    if (o.diskCache) {
      const std::int64_t cacheSize = bag->GetCurrentDiskCacheSize();
      const FolderContents contents = CountCacheFiles(folder);
      bool volumeBound = false;
      try {
        volumeBound = bag->IsDiskCacheLimitedDueToDriveSpace();
      } catch (const std::exception&) {
      }
      std::printf("  found at start      %s (%s) from earlier runs\n", Count(foundFrames, "frame").c_str(),
                  Megabytes(static_cast<std::uint64_t>(foundBytes)).c_str());
      std::printf("  written to disk     %s, %s\n", Count(g_disk.framesWritten.load(), "frame").c_str(),
                  Megabytes(g_disk.bytesWritten.load()).c_str());
      std::printf("  read from disk      %s, %s\n", Count(g_disk.framesRead.load(), "frame").c_str(),
                  Megabytes(g_disk.bytesRead.load()).c_str());
      std::printf("  read back wrong     %" PRIu64 " (file dropped, frame rendered again)\n",
                  g_disk.readBackWrong.load());
      std::printf("  disk cache size     %s of %d MB limit%s\n",
                  Megabytes(static_cast<std::uint64_t>(std::max<std::int64_t>(cacheSize, 0))).c_str(),
                  o.diskLimitMB, volumeBound ? " (bounded by the volume's free space above the floor)" : "");
      std::printf("  folder holds        %" PRIu64 " cache files, %s\n", contents.files,
                  Megabytes(contents.bytes).c_str());
      std::printf("  session's frames    %zu on disk, %zu in memory only, %zu not kept, of %zu\n",
                  where.onDisk, where.memoryOnly, where.gone, where.distinct);
      std::printf(
          "  background writes   %s after %.1f s\n",
          writesFinished ? "finished" : "still going; gave up waiting (some frames may not be written)",
          waited);
    }
    std::printf("  wall time           %.2f s on %d thread%s\n", wall, o.threads, o.threads == 1 ? "" : "s");
  }
  RK_StopAllAsyncWork();
  RK_Death();
  return exitCode;
}
