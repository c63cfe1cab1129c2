/*
 * Matches names against a mask by backtracking to the last star, and hands out a folder's entries
 * from a vector sorted once at construction.
 */
#include "platform/Foldersearch.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace zt::platform {

bool WildcardMatches(const char* mask, const char* name) {
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*name) {
    if (*mask == '*') {
      star = mask++;
      resume = name;
    } else if (*mask == '?' ||
               (*mask && std::tolower(static_cast<unsigned char>(*mask)) ==
                             std::tolower(static_cast<unsigned char>(*name)))) {
      ++mask;
      ++name;
    } else if (star) {
      // Let the last star take one more character and retry: *ab on aab fails at the second a,
      // then matches from there.
      mask = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*mask == '*') ++mask;
  // The name ended with .* still unmatched: *.* accepts README here.
  if (mask[0] == '.' && mask[1] == '*' && mask[2] == '\0') return true;
  return *mask == '\0';
}

SortedDirSearch::SortedDirSearch(std::vector<DirEntry> entries) : entries_(std::move(entries)) {
  std::sort(entries_.begin(), entries_.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
}

bool SortedDirSearch::Next(DirEntry* entry) {
  if (next_ >= entries_.size()) return false;
  *entry = entries_[next_++];
  return true;
}

}  // namespace zt::platform
