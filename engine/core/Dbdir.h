// TztdbDir: lists the files whose names match a pattern, one entry at a
// time, in a local folder or in a folder of a dbsrv server ("ztdb://"
// address: the first request connects, and the connection stays until
// destruction; a first request that finds nothing disconnects at once).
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

#include "core/Db.h"
#include "platform/Platform.h"

namespace zt {

class TztdbDir : public Tztdbsrv {
 public:
  TztdbDir() = default;
  ~TztdbDir();

  // pattern: a path whose last component may hold the wildcards * and ?
  // (matched without regard to case), or a remote address. 1 when an entry
  // was found and stored, else 0; a search still open is ended first.
  int32_t FindFirst(const std::string& pattern);
  // 1 when a further entry was found and stored, else 0.
  int32_t FindNext();
  // Local: 1 when a search was open and is now ended, else 0. Remote: the
  // server's answer, 0 when it cannot be had.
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
  int32_t FindFirstRemote(const std::string& pattern);
  // Sends command (without payload unless begin is false and the caller
  // appended it). False when there is no socket or the send failed.
  bool Request(int32_t command, bool begin = true);
  // Receives a directory entry: 1 when one arrived in full. A name longer
  // than the limit, or a short read, drops the connection and gives 0.
  int32_t ReceiveEntry();
  int32_t Broken();

  std::unique_ptr<platform::DirSearch> search_;  // null when none is open
  platform::DirEntry find_data_;                 // the raw entry
};

}  // namespace zt
