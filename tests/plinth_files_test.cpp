// Files, folders, streams and the unbuffered-write layer, on a real file
// system: what the cache module relies on and the layer's safety rules.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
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
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace control = plinth::control;
using control::Operation;
using namespace plinth::filesupport;
using plinth::utility::FileUtils;
using plinth::utility::UTF16to8;
using plinth::utility::UTF8to16;

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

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

TEST(PlinthFiles, RenameNeverReplacesAnExistingFile) {
  rktest::TempDir tmp;
  File f(tmp.AsDir(), u"01234567-aaaa.match.1A.hdr.vxcache.tmp");
  f.Create(true);
  WriteText(UTF16to8(f.FullPath()), "payload");
  File blocker(tmp.AsDir(), u"taken.vxcache");
  blocker.Create(true);

  File g = f;
  EXPECT_EQ(FailureOf([&] { g.Rename(u"taken.vxcache"); }).code, EEXIST);
  EXPECT_EQ(g, f);
  EXPECT_EQ(blocker.Size(0), 0u);
  g.Rename(u"final.vxcache");
  EXPECT_FALSE(f.Exists());
  EXPECT_EQ(ReadAll(UTF16to8(g.FullPath())), "payload");
}

TEST(PlinthFiles, DirDeleteRemovesContentsButNeverFollowsLinksOut) {
  rktest::TempDir tmp;
  const std::string base = tmp.Path();
  fs::create_directories(base + "/outside");
  WriteText(base + "/outside/keep.txt", "keep");
  const Dir cache(tmp.AsDir(), u"cache");
  Dir(Dir(cache, u"ab"), u"cd").Create();  // missing parents too
  WriteText(base + "/cache/ab/cd/f1", "x");
  fs::create_directory_symlink(base + "/outside", base + "/cache/ab/cd/deep-link");
  fs::create_symlink(base + "/outside/keep.txt", base + "/cache/file-link");
  fs::create_directory_symlink(base + "/outside", base + "/folder-link");

  cache.Delete();
  EXPECT_FALSE(fs::exists(fs::symlink_status(base + "/cache")));
  // A link in place of the folder itself is removed as a link.
  Dir(UTF8to16(base + "/folder-link")).Delete();
  EXPECT_FALSE(fs::exists(fs::symlink_status(base + "/folder-link")));
  EXPECT_EQ(ReadAll(base + "/outside/keep.txt"), "keep");
}

TEST(PlinthStreams, BufferedRoundTripAndTheErrorKindsReported) {
  rktest::TempDir tmp;
  const File f(tmp.AsDir(), u"stream.bin");
  std::vector<unsigned char> data(1000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + 3);
  {
    OPlatformByteStream out(false, f, kStreamWrite | kStreamTruncate);
    out.WriteBlock(data.data(), 999);
    out.Write(data[999]);
    out.OSFlush();
  }
  {
    IPlatformByteStream raw(f, kStreamRead);
    IBufferedByteStream in(raw, 7, 4096);  // small buffer: reads cross its boundaries
    std::vector<unsigned char> back{in.Read()};
    for (std::uint32_t k = 0; back.size() < data.size(); ++k) {
      unsigned char chunk[20];
      const std::uint32_t n = in.ReadBlock(chunk, 1 + k * 5 % 20);
      ASSERT_GT(n, 0u);
      back.insert(back.end(), chunk, chunk + n);
    }
    EXPECT_EQ(back, data);
    EXPECT_THROW(in.Read(), io_error);
  }

  const Failure missing =
      FailureOf([&] { IPlatformByteStream(File(tmp.AsDir(), u"missing.bin"), kStreamRead); });
  EXPECT_TRUE(missing.notFound);
  EXPECT_EQ(missing.code, ENOENT);
  EXPECT_NE(missing.what.find("missing.bin"), std::string::npos) << missing.what;
  const Failure onFolder = FailureOf([&] { OPlatformByteStream(false, File(tmp.UPath()), kStreamWrite); });
  EXPECT_FALSE(onFolder.notFound);  // a folder is not a missing file
  EXPECT_EQ(onFolder.code, EISDIR);
  EXPECT_NE(onFolder.what.find("errno 21"), std::string::npos) << onFolder.what;
}

using plinth::native::WriteDurability;

// Writes through the unbuffered handle, as the cache-file writer does.
class UnbufferedWriter : public OPlatformByteStream {
 public:
  explicit UnbufferedWriter(const File& file, WriteDurability d = WriteDurability::kSyncBeforeClose)
      : OPlatformByteStream(true, file, 1) {
    handle_ = plinth::native::OpenExistingForUnbufferedWrite(file.FullPath(), d);
    SetPlatformHandle(handle_.fd, handle_.NeedsSyncBeforeClose(), true);
  }
  bool Direct() const { return handle_.direct; }
  void Close() { CloseHandle(); }

 private:
  plinth::native::UnbufferedWriteHandle handle_;
};

// Writes `blocks` aligned blocks and checks the handle, the lock and the content.
void WriteAlignedBlocks(const File& f, std::size_t blockSize, int blocks, bool expectDirect,
                        WriteDurability durability = WriteDurability::kSyncBeforeClose) {
  void* buffer = plinth::native::AlignedAlloc(blockSize, blockSize);
  ASSERT_NE(buffer, nullptr);
  std::string expected;
  {
    UnbufferedWriter w(f, durability);
    EXPECT_EQ(w.Direct(), expectDirect);
    const int fl = ::fcntl(w.GetPlatformHandle(), F_GETFL);
    EXPECT_EQ((fl & O_DIRECT) != 0, w.Direct());
    EXPECT_EQ((fl & O_DSYNC) != 0, durability == WriteDurability::kSyncEachWrite);
    // A second writer is refused while the first holds the file.
    EXPECT_EQ(FailureOf([&] { plinth::native::OpenExistingForUnbufferedWrite(f.FullPath()); }).code,
              EWOULDBLOCK);
    w.Truncate(0);
    for (int b = 0; b < blocks; ++b) {
      std::memset(buffer, 'a' + b, blockSize);
      w.WriteBlock(buffer, static_cast<std::uint32_t>(blockSize));
      expected.append(blockSize, static_cast<char>('a' + b));
    }
    w.OSFlush();
    w.Close();
  }
  plinth::native::AlignedFree(buffer);
  EXPECT_EQ(ReadAll(UTF16to8(f.FullPath())), expected);
}

TEST(PlinthNative, UnbufferedWritesOnTheRealDisk) {
  rktest::TempDir tmp;
  // 0 when unknown (callers fall back to 4096), else a power of two.
  const plinth::native::SectorSizes sizes = plinth::native::GetVolumeSectorSizes(tmp.UPath());
  EXPECT_EQ(sizes.physical & (sizes.physical - 1), 0u) << sizes.physical;
  std::uint32_t sector = 0;
  EXPECT_EQ(plinth::native::GetVolumeSectorSize(tmp.UPath(), sector), sizes.logical != 0);

  const File f(tmp.AsDir(), u"data.vxcache.tmp");
  EXPECT_TRUE(FailureOf([&] { plinth::native::OpenExistingForUnbufferedWrite(f.FullPath()); }).notFound);
  EXPECT_FALSE(f.Exists());  // never created by the open
  f.Create(true);
  const int probe = ::open(UTF16to8(f.FullPath()).c_str(), O_WRONLY | O_DIRECT);
  if (probe < 0) GTEST_SKIP() << "the test folder's file system refuses O_DIRECT: " << std::strerror(errno);
  ::close(probe);
  // The reported logical size is enough alignment for direct writes.
  WriteAlignedBlocks(f, sector != 0 ? sector : 4096, 3, true);
  WriteAlignedBlocks(f, 4096, 2, true, WriteDurability::kSyncEachWrite);

  EXPECT_TRUE(plinth::native::MarkNotContentIndexed(f.FullPath()));
  char value[16] = {};
  const ssize_t n = ::getxattr(UTF16to8(f.FullPath()).c_str(), "user.xdg.robots.index", value, sizeof(value));
  EXPECT_EQ(std::string(value, n > 0 ? n : 0), "false");
  EXPECT_FALSE(plinth::native::MarkNotContentIndexed(tmp.UPath() + u"/missing"));
}

// A file system that refuses O_DIRECT gets a buffered, still synchronous handle.
TEST(PlinthNative, FallbackWhenDirectIOIsRefused) {
  rktest::TempDir tmp;
  const File f(tmp.AsDir(), u"fallback.bin");
  f.Create(true);
  plinth::native::TEST_SimulateDirectIORefusal(true);
  WriteAlignedBlocks(f, 4096, 2, false);
  plinth::native::TEST_SimulateDirectIORefusal(false);
}

// Each fault surfaces through the real operation as the real failure would.
TEST(PlinthControl, InjectedFaultsSurfaceAsRealFailures) {
  rktest::TempDir tmp;
  const File f(tmp.AsDir(), u"item.bin");
  const File w(tmp.AsDir(), u"item-w.bin");
  WriteText(UTF16to8(f.FullPath()), "abc");
  const std::tuple<Operation, int, std::function<void()>> cases[] = {
      {Operation::kCreate, ENOSPC, [&] { File(tmp.AsDir(), u"item-new.bin").Create(true); }},
      {Operation::kOpenForUnbufferedWrite, EACCES,
       [&] { ::close(plinth::native::OpenExistingForUnbufferedWrite(f.FullPath()).fd); }},
      {Operation::kOpenForReading, ENOENT, [&] { IPlatformByteStream(f, kStreamRead); }},
      {Operation::kRead, EIO, [&] { IPlatformByteStream(f, kStreamRead).Read(); }},
      {Operation::kWrite, ENOSPC, [&] { OPlatformByteStream(false, w, kStreamWrite).Write('x'); }},
      {Operation::kDataSync, EIO, [&] { UnbufferedWriter(w).Close(); }},  // the sync before closing
      {Operation::kRename, EXDEV,
       [&] { File(f).Rename(u"renamed.bin"), File(tmp.AsDir(), u"renamed.bin").Rename(u"item.bin"); }},
      {Operation::kFreeSpace, EIO, [&] { FileUtils::GetVolumeFreeSpace(f.FullPath()); }},
      {Operation::kDelete, EACCES, [&] { f.Delete(); }},
  };
  for (const auto& [op, error, run] : cases) {
    control::FailOperation(op, error, 0, 1, u"item");
    const Failure failure = FailureOf(run);
    EXPECT_EQ(failure.code, error) << static_cast<int>(op);
    EXPECT_EQ(failure.notFound, error == ENOENT);
    EXPECT_NE(failure.what.find("/item"), std::string::npos) << failure.what;
    EXPECT_EQ(ReadAll(UTF16to8(f.FullPath())), "abc");
    EXPECT_EQ(FailureOf(run).code, -1) << "fires once only: " << static_cast<int>(op);
  }
}

TEST(PlinthControl, SkipTimesAndTheCount) {
  control::ClearFaults();  // the count starts at 0 even in a shared process
  rktest::TempDir tmp;
  control::FailOperation(Operation::kWrite, ENOSPC, 2);  // the third write, i.e. the final buffer
  OPlatformByteStream out(false, File(tmp.AsDir(), u"w.bin"), kStreamWrite);
  out.Write('1');
  out.Write('2');
  EXPECT_EQ(FailureOf([&] { out.Write('3'); }).code, ENOSPC);
  out.Write('4');  // that rule is spent
  EXPECT_EQ(out.Length(), 3);
  EXPECT_EQ(control::FaultsFired(), 1u);
  control::ClearFaults();
  EXPECT_EQ(control::FaultsFired(), 0u);
}

TEST(PlinthControl, ShortReadsAndTheFreeSpaceOverride) {
  rktest::TempDir tmp;
  const File f(tmp.AsDir(), u"r.bin");
  std::string text(1000, ' ');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  WriteText(UTF16to8(f.FullPath()), text);
  control::ShortenReads(10);
  control::ShortenReads(0, 2);  // the third read sees the end of the file
  IPlatformByteStream raw(f, kStreamRead);
  char chunk[100];
  EXPECT_EQ(raw.ReadBlock(chunk, 100), 10u);
  EXPECT_EQ(raw.ReadBlock(chunk, 100), 100u);  // the file's real bytes follow
  EXPECT_EQ(std::string(chunk, 100), text.substr(10, 100));
  EXPECT_EQ(raw.ReadBlock(chunk, 100), 0u);

  fs::create_directory(tmp.Path() + "/ab");
  control::SetVolumeFreeSpace(tmp.UPath() + u"/a", 1000);
  control::SetVolumeFreeSpace(tmp.UPath() + u"/a/b/", 2000);
  EXPECT_EQ(FileUtils::GetVolumeFreeSpace(tmp.UPath() + u"/a/b/c"), 2000u);
  EXPECT_NE(FileUtils::GetVolumeFreeSpace(tmp.UPath() + u"/ab"), 1000u);  // not below /a
  control::SetVolumeFreeSpace(tmp.UPath() + u"/a/b", std::nullopt);
  EXPECT_EQ(FileUtils::GetVolumeFreeSpace(tmp.UPath() + u"/a/b/c"), 1000u);
}

// A short write on a whole-buffer descriptor is an error at once; a plain
// stream writes on (and here meets the file size limit).
TEST(PlinthStreams, WholeBufferWritesNeverContinueAShortWrite) {
  rktest::TempDir tmp;
  const File f(tmp.AsDir(), u"short.bin");
  f.Create(true);
  std::vector<unsigned char> block(8192, 'w');
  plinth::native::TEST_SimulateDirectIORefusal(true);  // a direct write would be cut to an unaligned length
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old;
  ::getrlimit(RLIMIT_FSIZE, &old);
  const rlimit limited{4096 + 100, old.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  const Failure whole = FailureOf([&] { UnbufferedWriter(f).WriteBlock(block.data(), 8192); });
  const Failure plain = FailureOf([&] {
    OPlatformByteStream(false, File(tmp.AsDir(), u"plain.bin"), kStreamWrite).WriteBlock(block.data(), 8192);
  });
  ::setrlimit(RLIMIT_FSIZE, &old);
  plinth::native::TEST_SimulateDirectIORefusal(false);
  EXPECT_EQ(whole.code, EIO);
  EXPECT_NE(whole.what.find("short.bin': short write (4196 of 8192 bytes)"), std::string::npos) << whole.what;
  EXPECT_EQ(plain.code, EFBIG);
}

// A read-back leaves no copy of the file in the system's cache: the stream
// drops the pages behind itself (and the rest when it closes).
TEST(PlinthStreams, ReadsDropTheirCachePagesBehind) {
  rktest::TempDir tmp;
  const File f(tmp.AsDir(), u"cold.bin");
  std::string text(4 * 1024 * 1024 + 100, ' ');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 131 % 251);
  WriteText(UTF16to8(f.FullPath()), text);  // through the cache: every page resident, and
  {                                         // clean once synced (dirty pages cannot be let go)
    const int fd = ::open(UTF16to8(f.FullPath()).c_str(), O_RDONLY);
    ::fsync(fd);
    ::close(fd);
  }
  const auto resident = [&] {
    const int fd = ::open(UTF16to8(f.FullPath()).c_str(), O_RDONLY);
    void* map = ::mmap(nullptr, text.size(), PROT_READ, MAP_SHARED, fd, 0);
    std::vector<unsigned char> pages((text.size() + 4095) / 4096);
    ::mincore(map, text.size(), pages.data());
    ::munmap(map, text.size());
    ::close(fd);
    return std::count_if(pages.begin(), pages.end(), [](unsigned char p) { return (p & 1) != 0; });
  };
  ASSERT_GT(resident(), 0);
  std::string read(text.size(), '\0');
  {
    IPlatformByteStream raw(f, kStreamRead);
    IBufferedByteStream in(raw, 2097152, 4096);
    ASSERT_EQ(in.ReadBlock(&read[0], 10), 10u);  // through the buffer
    ASSERT_EQ(in.ReadBlock(&read[10], static_cast<std::uint32_t>(text.size())), text.size() - 10);
  }
  EXPECT_EQ(read, text);
  EXPECT_EQ(resident(), 0);
}

// A link planted in a cache folder is never followed: opens refuse it,
// queries describe the link itself, and its target is never changed.
TEST(PlinthFiles, LinksAreNeverFollowed) {
  rktest::TempDir tmp;
  const std::string target = tmp.Path() + "/outside.bin";
  WriteText(target, "outside");
  fs::last_write_time(target, fs::file_time_type::clock::now() - std::chrono::hours(48));
  const auto before = fs::last_write_time(target);
  fs::create_symlink(target, tmp.Path() + "/link");
  const File link(tmp.AsDir(), u"link");
  for (const auto& open : std::vector<std::function<void()>>{
           [&] { plinth::native::OpenExistingForUnbufferedWrite(link.FullPath()); },
           [&] { IPlatformByteStream(link, kStreamRead); }, [&] { link.Create(false); }}) {
    const Failure failure = FailureOf(open);
    EXPECT_EQ(failure.code, ELOOP);
    EXPECT_NE(failure.what.find("/link'"), std::string::npos) << failure.what;
  }
  EXPECT_FALSE(link.Exists());
  EXPECT_EQ(link.Size(0), target.size());  // the link's own length: its target's path
  EXPECT_FALSE(plinth::native::DeleteIfUnlocked(link.FullPath()));
  FileUtils::UpdateFileModifiedTime(link.FullPath());
  EXPECT_EQ(fs::last_write_time(target), before);
  EXPECT_EQ(ReadAll(target), "outside");
}

TEST(PlinthFiles, DirDeleteGoesOnAfterAFailureThenThrowsTheFirst) {
  rktest::TempDir tmp;
  const std::string top = tmp.Path() + "/cache";
  for (const char* folder : {"a", "b/deep", "c"}) fs::create_directories(top + "/" + folder);
  for (const char* file : {"a/1", "a/2", "b/deep/1", "b/2", "c/1", "z", "\xff-not-utf8"})
    WriteText(top + "/" + file, "x");
  control::FailOperation(Operation::kDelete, EACCES, 0, 1, u"/b/deep/1");
  control::FailOperation(Operation::kOpenFolder, EACCES, 0, 1, u"cache/c");
  const Failure failure = FailureOf([&] { Dir(UTF8to16(top)).Delete(); });
  EXPECT_EQ(failure.code, EACCES);
  EXPECT_NE(failure.what.find("/cache/b/deep/1'"), std::string::npos) << failure.what;
  std::set<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(top))
    left.insert(e.path().string().substr(top.size()));
  EXPECT_EQ(left, (std::set<std::string>{"/b", "/b/deep", "/b/deep/1", "/c", "/c/1"}));
}

TEST(PlinthFiles, RenameFallbackNeverLeavesBothNames) {
  rktest::TempDir tmp;
  File f(tmp.AsDir(), u"old.tmp");
  WriteText(UTF16to8(f.FullPath()), "data");
  WriteText(tmp.Path() + "/taken", "other");
  // Without a no-replace rename (EINVAL) a link and an unlink stand in.
  control::FailOperation(Operation::kRename, EINVAL, 0, 3);
  EXPECT_EQ(FailureOf([&] { f.Rename(u"taken"); }).code, EEXIST);
  control::FailOperation(Operation::kDelete, EACCES, 0, 1, u"old.tmp");
  EXPECT_EQ(FailureOf([&] { f.Rename(u"new"); }).code, EACCES);
  EXPECT_FALSE(fs::exists(tmp.Path() + "/new"));
  f.Rename(u"new");
  EXPECT_EQ(ReadAll(tmp.Path() + "/new"), "data");
  EXPECT_FALSE(fs::exists(tmp.Path() + "/old.tmp"));
}

TEST(PlinthFiles, RecursiveWalkStreamsSkipsWhatItCannotNameOrEnter) {
  rktest::TempDir tmp;
  const std::string top = tmp.Path() + "/top";
  for (const char* folder : {"/many", "/d/e", "/locked", "/\xff"}) fs::create_directories(top + folder);
  for (int i = 0; i < 200; ++i) WriteText(top + "/many/f" + std::to_string(i), "");
  for (const char* file : {"/d/e/deep.vxcache", "/locked/hidden", "/\xff/f", "/bad-\xff", "/.dot"})
    WriteText(top + file, "");
  fs::create_symlink(top + "/many/f0", top + "/file-link");
  fs::create_directory_symlink(tmp.Path(), top + "/d/loop");
  control::FailOperation(Operation::kOpenFolder, EACCES, 0, control::kUntilCleared, u"/locked");

  int asked = 0;
  RecursiveFileIterator it(Dir(UTF8to16(top)), false, [&] { return ++asked < 0; });
  EXPECT_LT(asked, 20);  // the first file comes before the tree is listed
  std::set<std::string> found;
  for (; it != RecursiveFileIterator(); ++it) found.insert(UTF16to8(it->FullPath()).substr(top.size()));
  EXPECT_GT(asked, 200);
  EXPECT_EQ(found.size(), 202u);
  EXPECT_EQ(found.count("/d/e/deep.vxcache") + found.count("/.dot") + found.count("/many/f199"), 3u);

  bool stop = false;
  RecursiveFileIterator stopped(Dir(UTF8to16(top)), false, [&] { return stop; });
  ASSERT_NE(stopped, RecursiveFileIterator());
  stop = true;
  EXPECT_EQ(++stopped, RecursiveFileIterator());
  EXPECT_EQ(RecursiveFileIterator(Dir(UTF8to16(top + "/missing"))), RecursiveFileIterator());
  EXPECT_EQ(FailureOf([&] { RecursiveFileIterator(Dir(UTF8to16(top + "/locked"))); }).code, EACCES);
  std::vector<plinth::ustring> subdirs;
  for (auto d = Dir(UTF8to16(top)).BeginSubdirs(); d != SubdirIterator(); ++d)
    subdirs.push_back(d->GetName());
  EXPECT_EQ(subdirs, (std::vector<plinth::ustring>{u"d", u"locked", u"many"}));
  control::ClearFaults();
}

TEST(PlinthNative, DeleteIfUnlockedSparesLiveWriters) {
  rktest::TempDir tmp;
  const File f(tmp.AsDir(), u"stale.tmp");
  f.Create(true);
  EXPECT_FALSE(plinth::native::DeleteIfUnlocked(tmp.UPath()));  // a folder
  {
    UnbufferedWriter w(f);  // a second open of the file, as another thread's writer holds it
    EXPECT_FALSE(plinth::native::DeleteIfUnlocked(f.FullPath()));
  }
  EXPECT_TRUE(f.Exists());
  EXPECT_TRUE(plinth::native::DeleteIfUnlocked(f.FullPath()));
  EXPECT_FALSE(f.Exists());
}

}  // namespace
