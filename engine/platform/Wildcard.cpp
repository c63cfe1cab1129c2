/*
 * Matches a name against a mask without recursion, backing up only to the latest '*'.
 */
#include "platform/Wildcard.h"

#include <cctype>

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
      // The star takes one more character: "*ab" on "aab" starts again at the second 'a'.
      mask = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*mask == '*') ++mask;
  // "*.*" on "readme" reaches the end of the name with ".*" left over.
  if (mask[0] == '.' && mask[1] == '*' && mask[2] == '\0') return true;
  return *mask == '\0';
}

}  // namespace zt::platform
