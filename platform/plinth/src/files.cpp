// The system-independent part of files.h: what is worked out from names and
// snapshots alone.
#include "plinth/files.h"

namespace plinth {
namespace filesupport {

ustring File::GetExtension(bool withDot) const {
  const ustring name = GetName();
  const auto dot = name.find_last_of(u'.');
  if (dot == ustring::npos) return ustring();
  return name.substr(withDot ? dot : dot + 1);
}

const Dir& SubdirIterator::operator*() const {
  return (*items_)[index_];
}

SubdirIterator& SubdirIterator::operator++() {
  if (items_ && ++index_ >= items_->size()) {
    items_.reset();
    index_ = 0;
  }
  return *this;
}

bool SubdirIterator::operator==(const SubdirIterator& o) const {
  return items_ == o.items_ && index_ == o.index_;
}

}  // namespace filesupport
}  // namespace plinth
