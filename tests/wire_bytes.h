// Request payloads built by hand for dbsrv's tests: words and counted
// strings as the wire carries them (little-endian, no terminator).
//
// Thread safety: plain functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/Endian.h"

namespace zt::test {

using Bytes = std::vector<uint8_t>;

inline void PutLong(Bytes* b, int32_t v) {
  uint8_t w[4];
  Store32(w, static_cast<uint32_t>(v));
  b->insert(b->end(), w, w + 4);
}

inline void PutString(Bytes* b, const std::string& s) {
  PutLong(b, static_cast<int32_t>(s.size()));
  b->insert(b->end(), s.begin(), s.end());
}

}  // namespace zt::test
