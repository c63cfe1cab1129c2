// Folder searches as every Env gives them, so that a search lists the same
// names in the same order on every system: wildcard matching of file names
// as Windows does it (the Windows search itself would also match the short
// 8.3 aliases of names), and the search over the entries found.
//
// WildcardMatches is a pure function; a SortedDirSearch is used by one
// thread at a time.
#pragma once

#include <vector>

#include "platform/Platform.h"

namespace zt::platform {

// * matches any run, ? one character, letters without regard to (ASCII)
// case; a mask ending in ".*" also matches a name without a dot.
// REQUIRES: mask and name are NUL-terminated.
bool WildcardMatches(const char* mask, const char* name);

// The entries of one folder search, given in name order (bytewise).
class SortedDirSearch final : public DirSearch {
 public:
  explicit SortedDirSearch(std::vector<DirEntry> entries);
  bool Next(DirEntry* entry) override;

 private:
  std::vector<DirEntry> entries_;
  size_t next_ = 0;
};

}  // namespace zt::platform
