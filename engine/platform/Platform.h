// The engine's only door to the operating system.
//
// Everything that touches files, locks, folders, the registry, the clock,
// the speaker or the network goes through an Env. The engine asks for Windows file
// behaviour (share modes, byte-range locks that never wait and that make
// reads and writes of a locked range fail, file attributes in the Windows
// bits, times in 100-nanosecond units since 1601) and each implementation
// gives it on its own system. The interface uses no types of any one system.
//
// Errors come back as platform::Error values; the engine maps them to its
// status codes, so no errno or GetLastError value ever leaves this folder.
//
// Thread safety: an Env may be used from several threads at once. A File is
// used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zt::platform {

enum class Error : int32_t {
  kNone = 0,
  kNotFound,          // the file does not exist (its folder does)
  kPathNotFound,      // a folder on the way does not exist
  kTooManyFiles,      // the process or system ran out of handles
  kSharingViolation,  // the share modes of another open forbid this one
  kAccessDenied,      // permissions, the read-only attribute, a folder
  kLocked,            // a byte range is locked (by another handle, or twice)
  kNotLocked,         // unlock of a range this handle has not locked
  kIo,                // anything else
  // Sockets.
  kHostNotFound,      // the name resolves to no IPv4 address
  kNoSocket,          // no socket could be made
  kConnectFailed,     // refused, unreachable, timed out
  kTimedOut,          // a wait ended without data
  kConnectionClosed,  // the peer closed or reset the connection
};

// Access and share bits of OpenFile.
constexpr uint32_t kAccessRead = 1;
constexpr uint32_t kAccessWrite = 2;
constexpr uint32_t kShareRead = 1;
constexpr uint32_t kShareWrite = 2;

enum class Disposition {
  kOpenExisting,  // fail with kNotFound when the file is missing
  kCreateAlways,  // create, or truncate an existing file to length 0
};

// File attribute bits, with the values Windows gives them.
constexpr uint32_t kAttrReadOnly = 0x01;
constexpr uint32_t kAttrHidden = 0x02;
constexpr uint32_t kAttrDirectory = 0x10;
constexpr uint32_t kAttrArchive = 0x20;
constexpr uint32_t kAttrNormal = 0x80;

// Times are 100-nanosecond units since 1601-01-01 UTC.
struct FileInfo {
  uint32_t attributes = 0;
  uint64_t creation_time = 0;
  uint64_t last_access_time = 0;
  uint64_t last_write_time = 0;
  uint64_t size = 0;
};

struct DirEntry {
  std::string name;  // without folder
  FileInfo info;
};

// One open file. Reads and writes are positional: the caller keeps the file
// pointer. A read or write whose range touches a byte that another handle
// has locked fails with kLocked and transfers nothing; the handle's own
// locks never stand in its way. Closing (or destroying) the handle releases
// its locks and its share modes.
class File {
 public:
  virtual ~File() = default;

  // Transfers up to n bytes at offset; *done is the count (0 on failure).
  // A read at or past the end of the file succeeds with *done == 0.
  virtual Error Read(uint64_t offset, void* buffer, uint32_t n,
                     uint32_t* done) = 0;
  // As Read, but a lock that another open holds on the range does not make
  // it fail: for a caller whose own locks keep out everyone who could change
  // those bytes. Where locks do not stop reads anyway, this is Read.
  virtual Error ReadUnguarded(uint64_t offset, void* buffer, uint32_t n,
                              uint32_t* done) {
    return Read(offset, buffer, n, done);
  }
  virtual Error Write(uint64_t offset, const void* buffer, uint32_t n,
                      uint32_t* done) = 0;
  virtual Error Size(uint64_t* size) = 0;
  // Cuts or extends the file to length; new bytes read as zeros.
  virtual Error SetSize(uint64_t length) = 0;
  // Exclusive lock that never waits: kLocked when any part of the range is
  // locked by anyone, this handle included.
  virtual Error Lock(uint64_t offset, uint64_t length) = 0;
  // kNotLocked unless exactly this range was locked through this handle.
  virtual Error Unlock(uint64_t offset, uint64_t length) = 0;
  virtual Error Flush() = 0;
  // After kNone the handle is closed and every other call fails with kIo.
  virtual Error Close() = 0;
};

// A search of one folder for the names that match a pattern.
class DirSearch {
 public:
  virtual ~DirSearch() = default;
  // Stores the next matching entry; false when there is none.
  virtual bool Next(DirEntry* entry) = 0;
};

// One TCP stream connection. Closing (or destroying) it closes the
// connection. Sending to a peer that has gone never raises a signal; it
// fails with kConnectionClosed.
class Socket {
 public:
  virtual ~Socket() = default;

  // Connects to an IPv4 address (host byte order) and port.
  virtual Error Connect(uint32_t ipv4, uint16_t port) = 0;
  // Sends up to n bytes; *sent is how many went out (0 on failure).
  virtual Error Send(const void* data, uint32_t n, uint32_t* sent) = 0;
  // Waits until data (or the peer's close) can be read; kTimedOut when
  // nothing arrived within timeoutMs.
  virtual Error WaitReadable(int32_t timeoutMs) = 0;
  // Receives up to n bytes; *got is 0 with kConnectionClosed when the peer
  // has closed the connection.
  virtual Error Receive(void* buffer, uint32_t n, uint32_t* got) = 0;
  virtual void Close() = 0;
};

enum class Hive { kLocalMachine, kCurrentUser };

class Env {
 public:
  virtual ~Env() = default;

  // The process's default environment for this system. Never null.
  static Env* Default();

  // Names may use '\' or '/' between folders. When a name does not exist as
  // written, a name that differs only in case is used instead, so data
  // folders from case-blind systems work as they are.
  //
  // Share rule, as Windows has it: an open succeeds only when its access is
  // allowed by the share bits of every other open of the file, and the
  // access of every other open is allowed by its own share bits. This holds
  // between processes and between two opens in one process.
  virtual Error OpenFile(const std::string& name, uint32_t access,
                         uint32_t share, Disposition disposition,
                         std::unique_ptr<File>* file) = 0;
  // Whether name, as OpenFile would find it (case variants included), lies
  // below the folder root without a symbolic link that leads out of it:
  // kNone, or kAccessDenied when a link on the way leads out, or when name
  // ends in a link that leads nowhere (creating through it could place a
  // file anywhere). A name that does not exist yet is judged by the folders
  // that do. REQUIRES: root absolute and free of links.
  virtual Error CheckBeneath(const std::string& root,
                             const std::string& name) = 0;
  // Both fail with kSharingViolation while any handle has the file open.
  virtual Error DeleteFile(const std::string& name) = 0;
  virtual Error RenameFile(const std::string& from, const std::string& to) = 0;
  virtual Error GetFileInfo(const std::string& name, FileInfo* info) = 0;
  // Makes the folder's entries (files created, renamed or deleted in it)
  // reach the disk. name is the folder itself.
  virtual Error SyncFolder(const std::string& name) = 0;

  // Files and folders of one folder whose names match the last component of
  // pattern, which may hold the wildcards * and ?, matched without regard to
  // case. "." and ".." are never listed. kNotFound when nothing matches.
  virtual Error FindFiles(const std::string& pattern,
                          std::unique_ptr<DirSearch>* search) = 0;

  // The folder for temporary files, ending in a separator.
  virtual std::string TempFolder() = 0;

  // The IPv4 address (host byte order) of host: a dotted address as it is,
  // else the first IPv4 address the name resolves to. kHostNotFound.
  virtual Error ResolveHost(const std::string& host, uint32_t* ipv4) = 0;
  // A new, unconnected TCP socket. kNoSocket when none can be made.
  virtual Error OpenSocket(std::unique_ptr<Socket>* socket) = 0;

  // The registry: string values of keys such as
  // "Software\Morlake\SALES\Paths". Key and value names ignore case.
  virtual bool ReadRegistryValue(Hive hive, const std::string& key,
                                 const std::string& value,
                                 std::string* data) = 0;
  virtual bool RegistryKeyExists(Hive hive, const std::string& key) = 0;
  // Names of the direct subkeys of key: in the order they were written
  // where the registry is .reg text, in name order from the Windows registry.
  virtual std::vector<std::string> RegistrySubkeys(Hive hive,
                                                   const std::string& key) = 0;

  // System time in 100-nanosecond units since 1601-01-01 UTC.
  virtual uint64_t NowFileTime() = 0;
  virtual void SleepMs(uint32_t milliseconds) = 0;
  // The simple warning beep; may do nothing.
  virtual void Beep() = 0;
};

// The environment the engine uses. Tests swap in a wrapper; production code
// never calls SetCurrentEnv. Passing null restores Env::Default().
Env* CurrentEnv();
void SetCurrentEnv(Env* env);

// The Env of a server that serves one folder: every name it opens, creates,
// deletes, renames, lists or asks about must lie below root and be reached
// without a symbolic link that leads out of it; anything else fails with
// kAccessDenied. Where the system can, each call opens its name relative to
// a handle of the root held for the Env's life, and the kernel itself
// refuses every way out (Linux: openat2 with RESOLVE_BENEATH); the handle
// that passed that test is the one the call then uses, so no link swapped
// in afterwards is followed. Any failure of the test (out of handles or
// memory, no permission) fails the call; only a kernel without openat2 gets
// a walk of each component instead. Folder searches hold at most
// kSearchWindowBytes of names at a time and read the folder again, in
// pieces, for the next ones. Calls without names go to base.
// Null when root cannot be opened.
// REQUIRES: root absolute and free of links; base outlives the result.
std::unique_ptr<Env> NewBeneathEnv(Env* base, const std::string& root);

// What one folder search of a NewBeneathEnv may hold at a time: names, and
// the entries made of them.
constexpr size_t kSearchWindowBytes = 32 * 1024;

// Asks the system to back the whole 2 MiB pages inside [p, p + bytes) with
// huge pages when they are first touched. Fresh small pages cost about 10 us
// each here, which dominates a rebuild's large work arrays; huge ones cost a
// fraction of that. A hint only: nothing changes when it is refused.
void AdviseHugePages(void* p, size_t bytes);

// Forwards every call to another Env, so a test double overrides only what it
// needs to.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env* target) : target_(target) {}
  Env* target() const { return target_; }

  Error OpenFile(const std::string& name, uint32_t access, uint32_t share,
                 Disposition disposition,
                 std::unique_ptr<File>* file) override {
    return target_->OpenFile(name, access, share, disposition, file);
  }
  Error CheckBeneath(const std::string& root,
                     const std::string& name) override {
    return target_->CheckBeneath(root, name);
  }
  Error DeleteFile(const std::string& name) override {
    return target_->DeleteFile(name);
  }
  Error RenameFile(const std::string& from, const std::string& to) override {
    return target_->RenameFile(from, to);
  }
  Error GetFileInfo(const std::string& name, FileInfo* info) override {
    return target_->GetFileInfo(name, info);
  }
  Error SyncFolder(const std::string& name) override {
    return target_->SyncFolder(name);
  }
  Error FindFiles(const std::string& pattern,
                  std::unique_ptr<DirSearch>* search) override {
    return target_->FindFiles(pattern, search);
  }
  std::string TempFolder() override { return target_->TempFolder(); }
  Error ResolveHost(const std::string& host, uint32_t* ipv4) override {
    return target_->ResolveHost(host, ipv4);
  }
  Error OpenSocket(std::unique_ptr<Socket>* socket) override {
    return target_->OpenSocket(socket);
  }
  bool ReadRegistryValue(Hive hive, const std::string& key,
                         const std::string& value,
                         std::string* data) override {
    return target_->ReadRegistryValue(hive, key, value, data);
  }
  bool RegistryKeyExists(Hive hive, const std::string& key) override {
    return target_->RegistryKeyExists(hive, key);
  }
  std::vector<std::string> RegistrySubkeys(Hive hive,
                                           const std::string& key) override {
    return target_->RegistrySubkeys(hive, key);
  }
  uint64_t NowFileTime() override { return target_->NowFileTime(); }
  void SleepMs(uint32_t milliseconds) override {
    target_->SleepMs(milliseconds);
  }
  void Beep() override { target_->Beep(); }

 private:
  Env* target_;
};

}  // namespace zt::platform
