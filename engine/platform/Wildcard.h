// Wildcard matching of file names, as Windows folder searches do it, shared
// by every Env so that a search lists the same names on every system (the
// Windows search itself would also match the short 8.3 aliases of names).
//
// Pure function; any thread.
#pragma once

namespace zt::platform {

// * matches any run, ? one character, letters without regard to (ASCII)
// case; a mask ending in ".*" also matches a name without a dot.
// REQUIRES: mask and name are NUL-terminated.
bool WildcardMatches(const char* mask, const char* name);

}  // namespace zt::platform
