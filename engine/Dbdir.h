// TztdbDir: lists the files whose names match a pattern, one entry at a
// time, in a local folder (or, later, in a folder of a dbsrv server).
//
// Order of calls: FindFirst, then FindNext until it returns 0, then FindEnd.
// The entry members hold the current entry after a call that returned 1 and
// until the next call. The object owns its search; destruction ends a search
// that is still open.
//
// Thread safety: an object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Db.h"
#include "platform/Platform.h"

namespace zt {

class TztdbDir : public Tztdbsrv {
 public:
  TztdbDir() = default;

  // pattern: a path whose last component may hold the wildcards * and ?
  // (matched without regard to case), or a remote address. 1 when an entry
  // was found and stored, else 0; a search still open is ended first.
  int32_t FindFirst(const std::string& pattern);
  // 1 when a further entry was found and stored, else 0.
  int32_t FindNext();
  // 1 when a search was open and is now ended, else 0.
  int32_t FindEnd();

  // The current entry.
  uint32_t Attributes = 0;     // platform::kAttr* bits
  uint64_t CreationTime = 0;   // 100-ns units since 1601-01-01 UTC
  uint64_t LastAccessTime = 0;
  uint64_t LastWriteTime = 0;
  uint64_t FileSize = 0;
  std::string FileName;        // without folder

 private:
  void CopyEntry();

  std::unique_ptr<platform::DirSearch> search_;  // null when none is open
  platform::DirEntry find_data_;                 // the raw entry
};

}  // namespace zt
