// What the folder listings of files.cpp (Dir::BeginSubdirs,
// RecursiveFileIterator) ask of a system: the names of a folder's
// sub-folders, and a walk down one folder tree that opens, reads and holds
// its folders the system's way (src/posix/files.cpp, src/win32/files.cpp).
// The listings' rules stand in files.h; the name pattern and cancelling are
// kept here, once.
#pragma once

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <vector>

#include "plinth/files.h"

namespace plinth {
namespace detail {

// Whether a name is kept by a listing's pattern (an empty one keeps all).
inline bool IsNameMatch(const ustring& name, const ustring& pattern) {
  return pattern.empty() || name.find(pattern) != ustring::npos;
}

// The names of the folder's immediate sub-folders (links to folders are
// none), in the system's order; cancel, when set, is asked before each
// entry. None when the folder does not exist; throws io_error when it
// cannot be read.
std::vector<ustring> SubfolderNames(const ustring& folder, const boost::function<bool()>& cancel);

class FolderWalk {
 public:
  FolderWalk(const boost::function<bool()>& cancel, const ustring& pattern)
      : cancel_(cancel), pattern_(pattern) {}
  virtual ~FolderWalk() = default;
  FolderWalk(const FolderWalk&) = delete;
  FolderWalk& operator=(const FolderWalk&) = delete;

  // Opens the top folder: false when there is none (missing, or a file or a
  // link in its place); throws io_error when it cannot be read.
  virtual bool Start(const filesupport::Dir& top) = 0;
  // Moves to the next regular file; false, with every folder closed, at the
  // end or when cancelled. A sub-folder that cannot be opened or read is
  // skipped; a read error in the top folder throws io_error.
  virtual bool Next() = 0;
  virtual bool Done() const = 0;
  // The current file's facts, from what the walk already holds.
  virtual filesupport::FileFacts CurrentFacts() const = 0;
  const filesupport::File& Current() const { return current_; }

 protected:
  // Asked before each entry.
  bool Cancelled() const { return cancel_ && cancel_(); }
  bool Wanted(const ustring& fileName) const { return IsNameMatch(fileName, pattern_); }
  filesupport::File current_;

 private:
  const boost::function<bool()> cancel_;
  const ustring pattern_;
};

// The system's walk, not yet started.
boost::shared_ptr<FolderWalk> NewFolderWalk(const boost::function<bool()>& cancel, const ustring& pattern);

}  // namespace detail
}  // namespace plinth
