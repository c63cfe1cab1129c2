// Data files: the connection state shared by every storage object, and
// Tztdb, the engine's one way to touch a data file.
//
// A Tztdb stands for one open file: a local file through the platform layer,
// or, when its connection is live, a file kept by a dbsrv server. Every
// operation returns a status code (Dbstatus.h), or a byte count or position
// where its comment says so. Nothing throws.
//
// Remote forms: a name that begins with "ztdb://" opens, creates, deletes or
// renames on a server (Dbsrv.h); the open or create keeps its connection, and
// every later operation is one command over it until Close. The server's
// reply word is the result. A failed send gives the operation's failure
// result; a reply that does not arrive in full gives it too and drops the
// connection (its byte stream is out of step), after which every operation
// gives its failure result at once.
//
// Thread safety: an object is used by one thread at a time. Processes that
// share a file coordinate through byte-range locks only: byte 0 (length 1) is
// the header lock that guards every change of a file's length.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "base/Dbstatus.h"
#include "remote/Dbsrv.h"

namespace zt {

namespace platform {
class File;
enum class Error : int32_t;
}

// Mode bits of Tztdb::Open(name, mode) and Create(name, mode, reserved); the
// database object passes its own open mode straight through.
constexpr int32_t OPEN_EXCLUSIVE = 1;
constexpr int32_t OPEN_READ_ONLY = 2;

// The longest a data file may grow. Positions and lengths are unsigned
// 32-bit words (they travel as int32 through this interface), and a length
// with every bit set would read as Size()'s failure. Every grow is checked
// against this before anything is written (FitsInFile).
constexpr uint64_t MAX_FILE_LENGTH = 0xFFFFFFFEu;

// Whether a file of length bytes may take grow bytes more.
constexpr bool FitsInFile(uint64_t length, uint64_t grow) {
  return length <= MAX_FILE_LENGTH && grow <= MAX_FILE_LENGTH - length;
}

// The status of a grow that FitsInFile refuses: the write that would make
// room cannot be made. Front ends tell it apart by TztDatabase::FullFile.
constexpr int32_t DB_FILE_FULL_STATUS = DB_WRITE_ERROR;

// Seek origins.
constexpr int32_t SEEK_FROM_START = 0;
constexpr int32_t SEEK_FROM_CURRENT = 1;
constexpr int32_t SEEK_FROM_END = 2;

// True exactly when name begins with "ztdb://" (case-sensitive).
bool IsRemoteAddress(const std::string& name);

// The last open, create or delete of a data file on this thread that failed
// (path and the reason in words: "no such file", "in use by another
// process", "connection refused", ...); one that succeeds clears it. It tells
// a front end which file stopped an operation whose status code names none
// (TztDatabase::FailedFile).
struct FileFailure {
  std::string path;    // empty when the last such call succeeded
  std::string reason;
};
const FileFailure& LastFileFailure();
void ClearFileFailure();

// One data file.
class Tztdb : public Tztdbsrv {
 public:
  Tztdb();
  ~Tztdb();  // closes a local file that is still open

  // Plain open: read and write, shared. A file with the read-only attribute
  // fails with -5 at once; a sharing violation is retried 10 times, 50 ms
  // apart, then -5. -31 for a missing file, -30 out of handles, else -5.
  int32_t Open(const std::string& name);
  // mode 0 is the plain Open. Bit 1 exclusive (no sharing), bit 2 read-only
  // access. One attempt; -43 for a sharing violation.
  int32_t Open(const std::string& name, int32_t mode);
  // Creates (or truncates) and then opens with the plain Open.
  int32_t Create(const std::string& name);
  // mode as for Open; the read-only bit lets others read but not write.
  // reserved travels to a server only.
  int32_t Create(const std::string& name, int32_t mode, int32_t reserved);
  // 0, -45 (the handle stays open) or -46 when nothing is open.
  int32_t Close();

  // Bytes transferred at the file pointer, 0 on failure (a range locked by
  // another handle fails this way).
  int32_t Read(void* buffer, int32_t count);
  int32_t Write(const void* buffer, int32_t count);
  // New position (unsigned 32-bit, as int32) or -1. From the start the
  // offset is an unsigned position (every bit pattern up to 4 GiB - 1); from
  // the current position or the end it is a signed distance. Origin 2
  // brackets the query with the header lock when it is free.
  int32_t Seek(int32_t offset, int32_t origin);
  int32_t Tell() { return Seek(0, SEEK_FROM_CURRENT); }
  // File length, or -1. Takes the header lock for the query when it is free.
  int32_t Size();
  // The length without the header lock, for a caller that only needs to
  // know whether a range it is about to read lies inside the file (a local
  // file only grows or shrinks under that lock, so the answer is as good as
  // the locked one for the bytes the caller reads). 0 with *length, or -1.
  int32_t PeekSize(uint64_t* length);
  // Whether the file reaches at least end bytes: at once when a length
  // query, a grow or a write through this object has shown it, else by one
  // PeekSize. Only for files that never shrink while open (the record file
  // and key files; not the delete list or the change log), where a length
  // seen once stays a lower bound.
  bool Reaches(uint64_t end);
  // Grows with zeros or truncates; 0 or -1 after 5 failed attempts.
  int32_t SetSize(uint32_t length);
  // 0, -4 when any part of the range is locked (also through this object),
  // -1 when the system refuses the lock for another reason, -46 when not
  // open.
  int32_t Lock(int32_t offset, int32_t length);
  // 0, -12 when the range was not locked through this object, -46.
  int32_t Unlock(int32_t offset, int32_t length);
  // A one-byte lock at a 64-bit offset of a local file, never waiting: for
  // locks that lie past every byte a data file can hold. 0; -4 when another
  // handle holds it (also one of this object); -1 for another failure; -46
  // without a local file (a file on a server has no such lock).
  int32_t LockFar(uint64_t offset);
  // 0; -12 when this object does not hold it; -46.
  int32_t UnlockFar(uint64_t offset);
  int32_t Flush();
  int32_t FlushIf(int32_t flag) { return flag ? Flush() : 0; }

  // Blocking primitives for callers that know the range exists: repeat the
  // seek and the transfer until all of count has gone through, and return
  // count. A range locked by another handle is waited for as long as it
  // takes; any other failure is tried a bounded number of times, after which
  // the short count is returned, so that callers that compare can report it.
  int32_t ReadAt(void* buffer, int32_t count, int32_t offset);
  int32_t WriteAt(const void* buffer, int32_t count, int32_t offset);
  // ReadAt for a caller that holds a database's writers' lock: nobody else
  // changes the file then, and another holder's lock (a reader's) guards
  // nothing this read could disturb, so the read does not ask for one. A
  // file on a server, or a read that falls short, goes the way of ReadAt.
  int32_t ReadAtUnguarded(void* buffer, int32_t count, int32_t offset);
  // Writes at the file pointer until complete; flushes (repeatedly, until it
  // succeeds) when flushFlag is set (write-through), wherever the write is.
  int32_t WriteHere(int32_t flushFlag, const void* buffer, uint32_t count);

  // 0, or -5.
  int32_t Delete(const std::string& name);
  int32_t Rename(const std::string& from, const std::string& to);

  // Whether the last Read, Write or Lock that failed met a lock (for Read
  // and Write, another handle's), rather than failing for another reason,
  // which callers must not wait on for ever.
  bool LastFailureWasLock() const;

  bool IsOpen() const { return file_ != nullptr || Connected; }
  const std::string& Name() const { return name_; }

 private:
  int32_t OpenLocal(const std::string& name, uint32_t access, uint32_t share,
                    bool create, bool modeVariant);
  // ReadAt/WriteAt: waits out locks, gives up on other failures after a
  // bounded number of attempts and then returns the short count.
  int32_t Transfer(bool write, void* buffer, int32_t count, int64_t offset);
  void ReleaseHeaderLock();

  // Remote forms.
  int32_t OpenRemote(const std::string& name, int32_t command,
                     const int32_t* words, int32_t wordCount);
  // Sends command with the given i32 arguments and returns the reply word,
  // or failure when there is no socket, the send fails or the reply is short.
  int32_t Call(int32_t command, int32_t failure,
               std::initializer_list<int32_t> args);
  // Finishes and sends the message built so far and reads the reply word.
  // A short reply drops the connection.
  bool Exchange(int32_t command, int32_t* reply);
  int32_t RemoteRead(void* buffer, int32_t count);
  int32_t RemoteWrite(const void* buffer, int32_t count);
  int32_t RemoteClose();
  platform::Error WhyNothingMoved(int32_t count);

  std::unique_ptr<platform::File> file_;  // null when no local file is open
  uint64_t position_ = 0;                 // the file pointer
  uint64_t reached_ = 0;                  // a length this object has seen
  platform::Error last_error_{};          // of the last Read or Write
  std::string name_;
};

}  // namespace zt
