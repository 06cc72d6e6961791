// The system-independent part of files.h: what is worked out from names and
// snapshots alone, and the folder listings over a system's calls
// (folder_walk.h).
#include "plinth/files.h"

#include <algorithm>
#include <boost/make_shared.hpp>
#include <stdexcept>

#include "folder_walk.h"

namespace plinth {
namespace filesupport {

ustring File::GetExtension(bool withDot) const {
  const ustring name = GetName();
  // The last dot counts: "a.tar.gz" gives "gz", or ".gz" with the dot; a name ending in a dot
  // gives "" or ".".
  const auto dot = name.find_last_of(u'.');
  if (dot == ustring::npos) return ustring();
  return name.substr(withDot ? dot : dot + 1);
}

SubdirIterator Dir::BeginSubdirs(bool recursive, const boost::function<bool()>& cancel,
                                 const ustring& namePattern) const {
  if (recursive) throw std::invalid_argument("BeginSubdirs: recursive listing is not supported");
  auto items = boost::make_shared<std::vector<Dir>>();
  for (const ustring& name : detail::SubfolderNames(path_, cancel))
    if (detail::IsNameMatch(name, namePattern)) items->push_back(Dir(*this, name, true));
  // Sorting by full path makes the order independent of the system's listing order.
  std::sort(items->begin(), items->end(),
            [](const Dir& a, const Dir& b) { return a.FullPath() < b.FullPath(); });
  SubdirIterator result;
  // An empty listing leaves items_ null, so the result compares equal to a default-constructed
  // (end) iterator.
  if (!items->empty()) result.items_ = items;
  return result;
}

const Dir& SubdirIterator::operator*() const {
  return (*items_)[index_];
}

SubdirIterator& SubdirIterator::operator++() {
  // Stepping past the last item resets to null and 0, the end iterator's state.
  if (items_ && ++index_ >= items_->size()) {
    items_.reset();
    index_ = 0;
  }
  return *this;
}

bool SubdirIterator::operator==(const SubdirIterator& o) const {
  return items_ == o.items_ && index_ == o.index_;
}

RecursiveFileIterator::RecursiveFileIterator(const Dir& folder, bool followLinks,
                                             const boost::function<bool()>& cancel,
                                             const ustring& namePattern, const void* filter,
                                             bool /*includeHidden*/) {
  if (followLinks) throw std::invalid_argument("RecursiveFileIterator: following links is not supported");
  if (filter != nullptr) throw std::invalid_argument("RecursiveFileIterator: filters are not supported");
  boost::shared_ptr<detail::FolderWalk> walk = detail::NewFolderWalk(cancel, namePattern);
  // The walk is kept only when the top folder exists and holds at least one wanted file; otherwise
  // this iterator is already at the end.
  if (walk->Start(folder) && walk->Next()) walk_ = walk;
}

const File& RecursiveFileIterator::operator*() const {
  return walk_->Current();
}

FileFacts RecursiveFileIterator::Facts() const {
  return walk_->CurrentFacts();
}

RecursiveFileIterator& RecursiveFileIterator::operator++() {
  if (walk_ && !walk_->Next()) walk_.reset();
  return *this;
}

bool RecursiveFileIterator::operator==(const RecursiveFileIterator& o) const {
  // An iterator with no walk, or with a finished one, is at the end. Two at the end are equal, and
  // two live ones are equal only when they share one walk.
  const bool atEnd = !walk_ || walk_->Done();
  const bool otherAtEnd = !o.walk_ || o.walk_->Done();
  if (atEnd || otherAtEnd) return atEnd == otherAtEnd;
  return walk_ == o.walk_;
}

}  // namespace filesupport
}  // namespace plinth
