// Files, folders, streams and unbuffered writes on a real file system: the
// safety rules and the test controls the disk tests rely on (which test
// ordinary writes, read-backs, walks and deletions through the module).
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <tuple>
#include <vector>

#include "plinth/control.h"
#include "plinth/files.h"
#include "plinth/native.h"
#include "plinth/streams.h"
#include "plinth/text.h"
#include "support/file_attributes.h"
#include "support/system.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace control = plinth::control;
namespace native = plinth::native;
using control::Operation;
using namespace plinth::filesupport;
using plinth::utility::FileUtils;
using plinth::utility::UTF16to8;
using plinth::utility::UTF8to16;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What fn threw: the errno (-1 when nothing was thrown), the message, and
// whether it was the file-not-found kind.
struct Failure {
  int code = -1;
  std::string what;
  bool notFound = false;
};
template <class Fn>
Failure FailureOf(Fn&& fn) {
  try {
    fn();
  } catch (const io_error& e) {
    return {e.Code(), e.what(), dynamic_cast<const file_not_found_exception*>(&e) != nullptr};
  }
  return {};
}

// Writes through an unbuffered handle with whole-buffer writes, as the
// cache-file writer does.
class UnbufferedWriter : public OPlatformByteStream {
 public:
  explicit UnbufferedWriter(const File& file) : OPlatformByteStream(true, file, 1) {
    handle_ = native::OpenExistingForUnbufferedWrite(file.FullPath());
    SetPlatformHandle(handle_.fd, handle_.NeedsSyncBeforeClose(), true);
  }

 private:
  native::UnbufferedWriteHandle handle_;
};

TEST(PlinthFiles, RenameNeverReplacesAFileNorLeavesBothNames) {
  rktest::TempDir tmp;
  File f(tmp.AsDir(), u"old.tmp");
  std::ofstream(UTF16to8(f.FullPath())) << "data";
  std::ofstream(tmp.Path() + "/taken") << "other";
  // A folder whose path is past MAX_PATH (Windows reaches it through \\?\).
  const Dir deep(tmp.AsDir(), plinth::ustring(150, u'l') + u"/" + plinth::ustring(150, u'm'));
  deep.Create();
  File longName(deep, u"a.tmp");
  longName.Create(true);
  longName.Rename(u"b");
  EXPECT_TRUE(File(deep, u"b").Exists());
  EXPECT_FALSE(File(deep, u"a.tmp").Exists());
  deep.GetParent().Delete();
  EXPECT_FALSE(deep.GetParent().Exists());
  // Once with the system's no-replace rename, once without it (EINVAL),
  // when a link and an unlink stand in.
  for (const bool fallback : {false, true}) {
    if (fallback && rktest::kWindows) GTEST_SKIP() << "Windows renames without replacing itself: no fallback";
    if (fallback) control::FailOperation(Operation::kRename, EINVAL, 0, control::kUntilCleared);
    File g = f;
    EXPECT_EQ(FailureOf([&] { g.Rename(u"taken"); }).code, EEXIST) << fallback;
    EXPECT_EQ(g, f);
    EXPECT_EQ(ReadAll(tmp.Path() + "/taken"), "other");
  }
  // The old name cannot be dropped: the new one is taken back.
  control::FailOperation(Operation::kDelete, EACCES, 0, 1, u"old.tmp");
  EXPECT_EQ(FailureOf([&] { f.Rename(u"new"); }).code, EACCES);
  EXPECT_FALSE(fs::exists(tmp.Path() + "/new"));
  f.Rename(u"new");
  control::ClearFaults();
  EXPECT_EQ(ReadAll(tmp.Path() + "/new"), "data");
  EXPECT_FALSE(fs::exists(tmp.Path() + "/old.tmp"));
}

// Links inside are removed as links, a link in place of the folder too, and
// a failure on one entry neither stops the rest nor goes unreported.
TEST(PlinthFiles, DirDeleteNeverFollowsLinksAndGoesOnAfterAFailure) {
  rktest::TempDir tmp;
  const std::string base = tmp.Path();
  fs::create_directories(base + "/outside");
  std::ofstream(base + "/outside/keep.txt") << "keep";
  const std::string top = base + "/cache";
  for (const char* folder : {"a", "b/deep", "c"}) fs::create_directories(top + "/" + folder);
  for (const char* file : {"a/1", "b/deep/1", "b/2", "c/1", "z", "\xff-not-utf8"})
    std::ofstream(top + "/" + file) << "x";
  if (!rktest::MakeSymbolicLink(base + "/outside", top + "/a/deep-link", true))
    GTEST_SKIP() << rktest::kNoLinks;
  ASSERT_TRUE(rktest::MakeSymbolicLink(base + "/outside/keep.txt", top + "/file-link", false));
  ASSERT_TRUE(rktest::MakeSymbolicLink(base + "/outside", base + "/folder-link", true));
  // Windows: a junction is a link too.
  EXPECT_EQ(rktest::MakeJunction(base + "/outside", top + "/a/junction"), rktest::kWindows);
  control::FailOperation(Operation::kDelete, EACCES, 0, 1, u"/b/deep/1");
  control::FailOperation(Operation::kOpenFolder, EACCES, 0, 1, u"cache/c");

  const Failure failure = FailureOf([&] { Dir(UTF8to16(top)).Delete(); });
  EXPECT_EQ(failure.code, EACCES);
  EXPECT_NE(failure.what.find(rktest::Native("/cache/b/deep/1'")), std::string::npos) << failure.what;
  std::set<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(top))
    left.insert(e.path().string().substr(top.size()));
  std::set<std::string> expected;
  for (const char* name : {"/b", "/b/deep", "/b/deep/1", "/c", "/c/1"}) expected.insert(rktest::Native(name));
  EXPECT_EQ(left, expected);
  Dir(UTF8to16(base + "/folder-link")).Delete();
  EXPECT_FALSE(File(UTF8to16(base + "/folder-link")).IsLink());
  EXPECT_EQ(ReadAll(base + "/outside/keep.txt"), "keep");
}

// A link planted in a cache folder is never followed: opens refuse it,
// queries describe the link itself, and its target is never changed.
TEST(PlinthFiles, LinksAreNeverFollowed) {
  rktest::TempDir tmp;
  const std::string target = tmp.Path() + "/outside.bin";
  std::ofstream(target) << "outside";
  fs::last_write_time(target, fs::file_time_type::clock::now() - std::chrono::hours(48));
  const auto before = fs::last_write_time(target);
  if (!rktest::MakeSymbolicLink(target, tmp.Path() + "/link", false)) GTEST_SKIP() << rktest::kNoLinks;
  const File link(tmp.AsDir(), u"link");
  for (const auto& open : std::vector<std::function<void()>>{
           [&] { native::OpenExistingForUnbufferedWrite(link.FullPath()); },
           [&] { IPlatformByteStream(link, kStreamRead); }, [&] { link.Create(false); }}) {
    const Failure failure = FailureOf(open);
    EXPECT_EQ(failure.code, ELOOP);
    EXPECT_NE(failure.what.find(rktest::Native("/link'")), std::string::npos) << failure.what;
  }
  EXPECT_FALSE(link.Exists());
  // The link's own length: its target's path on POSIX, nothing on Windows.
  EXPECT_EQ(link.Size(0), rktest::kWindows ? 0u : target.size());
  // A stale-file delete removes plain files only.
  EXPECT_FALSE(native::DeleteIfUnlocked(link.FullPath()));
  EXPECT_FALSE(native::DeleteIfUnlocked(tmp.UPath()));
  FileUtils::UpdateFileModifiedTime(link.FullPath());
  // A file being written is marked through its handle: a link that has
  // taken its name meanwhile leads nowhere.
  const auto writer = native::CreateForUnbufferedWrite(tmp.UPath() + u"/written");
  fs::create_hard_link(tmp.Path() + "/written", tmp.Path() + "/kept");
  fs::rename(tmp.Path() + "/link", tmp.Path() + "/written");
  if (native::MarkNotContentIndexed(writer.fd)) {
    EXPECT_TRUE(rktest::MarkedNotIndexed(tmp.Path() + "/kept"));
  }
  rktest::CloseDescriptor(writer.fd);
  EXPECT_FALSE(rktest::MarkedNotIndexed(target));
  EXPECT_EQ(fs::last_write_time(target), before);
  EXPECT_EQ(ReadAll(target), "outside");
}

// A short write on a whole-buffer descriptor is an error at once, never
// continued at an unaligned offset.
TEST(PlinthStreams, WholeBufferWritesNeverContinueAShortWrite) {
  rktest::TempDir tmp;
  const File f(tmp.AsDir(), u"short.bin");
  f.Create(true);
  std::vector<unsigned char> block(8192, 'w');
  native::TEST_SimulateDirectIORefusal(true);  // a direct write would be cut to an unaligned length
  if (!rktest::LimitFileSize(4096 + 100)) {
    native::TEST_SimulateDirectIORefusal(false);
    GTEST_SKIP() << "Windows has no limit on a process's file size to cut a write short";
  }
  const Failure whole = FailureOf([&] { UnbufferedWriter(f).WriteBlock(block.data(), 8192); });
  rktest::UnlimitFileSize();
  native::TEST_SimulateDirectIORefusal(false);
  EXPECT_EQ(whole.code, EIO);
  EXPECT_NE(whole.what.find("short.bin': short write (4196 of 8192 bytes)"), std::string::npos) << whole.what;
}

// A fault surfaces as the real failure would (ENOENT of the not-found kind),
// once, and nothing is done on the file system.
TEST(PlinthControl, InjectedFaultsSurfaceAsRealFailures) {
  rktest::TempDir tmp;
  const File f(tmp.AsDir(), u"item.bin");
  std::ofstream(UTF16to8(f.FullPath())) << "abc";
  const std::tuple<Operation, int, std::function<void()>> cases[] = {
      {Operation::kOpenForReading, ENOENT, [&] { IPlatformByteStream(f, kStreamRead); }},
      {Operation::kDelete, EACCES, [&] { f.Delete(); }},
  };
  for (const auto& [op, error, run] : cases) {
    control::FailOperation(op, error, 0, 1, u"item");
    const Failure failure = FailureOf(run);
    EXPECT_EQ(failure.code, error) << static_cast<int>(op);
    EXPECT_EQ(failure.notFound, error == ENOENT);
    EXPECT_NE(failure.what.find(rktest::Native("/item")), std::string::npos) << failure.what;
    EXPECT_EQ(ReadAll(UTF16to8(f.FullPath())), "abc");
    EXPECT_EQ(FailureOf(run).code, -1) << "fires once only: " << static_cast<int>(op);
  }
  // The real failures: a missing file, and a missing folder on its path
  // (Windows: GetLastError 2 and 3).
  for (const char16_t* name : {u"absent.bin", u"absent/x.bin"}) {
    const File missing(tmp.UPath() + u"/" + name);
    const Failure failure = FailureOf([&] { IPlatformByteStream(missing, kStreamRead); });
    EXPECT_TRUE(failure.notFound) << failure.what;
    EXPECT_EQ(failure.code, ENOENT) << failure.what;
    EXPECT_EQ(failure.what.rfind("file not found '", 0), 0u) << failure.what;
  }
}

}  // namespace
