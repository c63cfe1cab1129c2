#include "core/Db.h"

#include <cstring>

#include "core/Dbwait.h"
#include "platform/Platform.h"
#include "remote/Dbwire.h"

namespace zt {

namespace {

using platform::Error;

constexpr char kRemotePrefix[] = "ztdb://";
constexpr int32_t kOpenAttempts = 10;
constexpr uint32_t kOpenRetryMs = 50;
constexpr int32_t kSetSizeAttempts = 5;
constexpr size_t kPrefixLength = sizeof(kRemotePrefix) - 1;

platform::Env* Env() { return platform::CurrentEnv(); }

thread_local FileFailure t_failure;

// What the user is told of a platform error met at path.
std::string ReasonFor(Error e, const std::string& path) {
  switch (e) {
    case Error::kNotFound:
      return "no such file";
    case Error::kPathNotFound:
      return "no such folder";
    case Error::kTooManyFiles:
      return "too many open files";
    case Error::kSharingViolation:
    case Error::kLocked:
      return "in use by another process";
    case Error::kAccessDenied: {
      platform::FileInfo info;
      if (Env()->GetFileInfo(path, &info) == Error::kNone &&
          (info.attributes & platform::kAttrDirectory)) {
        return "is a folder, not a file";
      }
      return "permission denied";
    }
    case Error::kHostNotFound:
      return "host not found";
    case Error::kConnectFailed:
    case Error::kNoSocket:
      return "connection refused";
    default:
      return "input/output error";
  }
}

// Keeps the outcome of an open, create or delete for LastFileFailure.
void NoteOutcome(const std::string& path, Error e) {
  if (e == Error::kNone) {
    ClearFileFailure();
  } else {
    t_failure.path = path;
    t_failure.reason = ReasonFor(e, path);
  }
}

void NoteFailure(const std::string& path, std::string reason) {
  t_failure.path = path;
  t_failure.reason = std::move(reason);
}

// Open and create failures: the mode variants report a sharing violation as
// such; the plain ones have no code for it.
int32_t OpenStatus(Error e, bool modeVariant) {
  switch (e) {
    case Error::kNone:
      return DB_OK;
    case Error::kNotFound:
      return DB_FILE_NOT_FOUND;
    case Error::kTooManyFiles:
      return DB_OUT_OF_HANDLES;
    case Error::kSharingViolation:
      return modeVariant ? DB_ACCESS_DENIED : DB_CANT_OPEN;
    default:
      return DB_CANT_OPEN;
  }
}

void AccessAndShare(int32_t mode, uint32_t* access, uint32_t* share,
                    bool create) {
  *access = platform::kAccessRead;
  if (!(mode & OPEN_READ_ONLY)) *access |= platform::kAccessWrite;
  if (mode & OPEN_EXCLUSIVE) {
    *share = 0;
  } else if (create && (mode & OPEN_READ_ONLY)) {
    *share = platform::kShareRead;  // others may read what we create, not write
  } else {
    *share = platform::kShareRead | platform::kShareWrite;
  }
}

// The new path of a remote rename: the text after the prefix, from the
// character after its first '/' to the end; empty when there is no '/'.
std::string RenameTarget(const std::string& to) {
  if (to.size() <= kPrefixLength) return std::string();
  std::string rest = to.substr(kPrefixLength);
  size_t slash = rest.find('/');
  return slash == std::string::npos ? std::string() : rest.substr(slash + 1);
}

// Delete and rename: a connection of their own, closed after the reply. The
// receive rules of the object that asks carry over (tests shorten them).
int32_t SingleUse(const Tztdbsrv& asker, const std::string& address,
                  int32_t command, const std::string* second) {
  Tztdbsrv link;
  link.ReceiveWaitMs = asker.ReceiveWaitMs;
  link.MaxIdleWaits = asker.MaxIdleWaits;
  link.ParseAddress(address);
  int32_t status = link.Connect();
  if (status != DB_OK) return status;
  link.BeginMessage();
  int32_t reply = DB_CANT_OPEN;
  if (link.AppendString(link.Path) &&
      (second == nullptr || link.AppendString(*second))) {
    link.EndMessage(command);
    if (!link.Send() || !link.ReceiveLong(&reply)) reply = DB_CANT_OPEN;
  }
  link.Disconnect();
  return reply;
}

}  // namespace

const FileFailure& LastFileFailure() { return t_failure; }

void ClearFileFailure() {
  t_failure.path.clear();
  t_failure.reason.clear();
}

bool IsRemoteAddress(const std::string& name) {
  return name.compare(0, sizeof(kRemotePrefix) - 1, kRemotePrefix) == 0;
}

Tztdb::Tztdb() = default;

Tztdb::~Tztdb() {
  if (file_) Close();
}

int32_t Tztdb::OpenLocal(const std::string& name, uint32_t access,
                         uint32_t share, bool create, bool modeVariant) {
  Disconnect();
  file_.reset();
  position_ = 0;
  reached_ = 0;
  Error e = Env()->OpenFile(name, access, share,
                            create ? platform::Disposition::kCreateAlways
                                   : platform::Disposition::kOpenExisting,
                            &file_);
  NoteOutcome(name, e);
  return OpenStatus(e, modeVariant);
}

int32_t Tztdb::Open(const std::string& name) {
  name_ = name;
  if (IsRemoteAddress(name)) return OpenRemote(name, wire::CMD_OPEN, nullptr, 0);
  Disconnect();  // a local file now: no operation may go to a server
  platform::FileInfo info;
  if (Env()->GetFileInfo(name, &info) == Error::kNone &&
      (info.attributes & platform::kAttrReadOnly)) {
    file_.reset();
    NoteFailure(name, "the file is read-only");
    return DB_CANT_OPEN;
  }
  const uint32_t rw = platform::kAccessRead | platform::kAccessWrite;
  const uint32_t share = platform::kShareRead | platform::kShareWrite;
  for (int32_t attempt = 1; attempt <= kOpenAttempts; ++attempt) {
    file_.reset();
    Error e = Env()->OpenFile(name, rw, share,
                              platform::Disposition::kOpenExisting, &file_);
    NoteOutcome(name, e);
    if (e != Error::kSharingViolation) {
      position_ = 0;
  reached_ = 0;
      return OpenStatus(e, false);
    }
    if (attempt < kOpenAttempts) Env()->SleepMs(kOpenRetryMs);
  }
  return DB_CANT_OPEN;
}

int32_t Tztdb::Open(const std::string& name, int32_t mode) {
  if (mode == 0) return Open(name);
  name_ = name;
  if (IsRemoteAddress(name)) {
    const int32_t words[] = {mode};
    return OpenRemote(name, wire::CMD_OPEN_MODE, words, 1);
  }
  uint32_t access, share;
  AccessAndShare(mode, &access, &share, false);
  return OpenLocal(name, access, share, false, true);
}

int32_t Tztdb::Create(const std::string& name) {
  name_ = name;
  if (IsRemoteAddress(name)) return OpenRemote(name, wire::CMD_CREATE, nullptr, 0);
  const uint32_t rw = platform::kAccessRead | platform::kAccessWrite;
  const uint32_t share = platform::kShareRead | platform::kShareWrite;
  int32_t status = OpenLocal(name, rw, share, true, false);
  if (status != DB_OK) return status;
  file_.reset();
  return Open(name);
}

int32_t Tztdb::Create(const std::string& name, int32_t mode,
                      int32_t reserved) {
  if (mode == 0) return Create(name);
  name_ = name;
  if (IsRemoteAddress(name)) {
    const int32_t words[] = {mode, reserved};  // reserved goes to the server only
    return OpenRemote(name, wire::CMD_CREATE_MODE, words, 2);
  }
  uint32_t access, share;
  AccessAndShare(mode, &access, &share, true);
  return OpenLocal(name, access, share, true, true);
}

int32_t Tztdb::Close() {
  if (Connected) return RemoteClose();
  if (!file_) return DB_NOT_OPEN;
  if (file_->Close() != Error::kNone) return DB_CLOSE_ERROR;
  file_.reset();
  return DB_OK;
}

int32_t Tztdb::Read(void* buffer, int32_t count) {
  if (Connected) return RemoteRead(buffer, count);
  last_error_ = Error::kIo;
  if (!file_ || count <= 0) return 0;
  uint32_t done = 0;
  last_error_ = file_->Read(position_, buffer, static_cast<uint32_t>(count), &done);
  if (last_error_ != Error::kNone) return 0;
  position_ += done;
  return static_cast<int32_t>(done);
}

int32_t Tztdb::Write(const void* buffer, int32_t count) {
  if (Connected) return RemoteWrite(buffer, count);
  last_error_ = Error::kIo;
  if (!file_ || count <= 0) return 0;
  uint32_t done = 0;
  last_error_ = file_->Write(position_, buffer, static_cast<uint32_t>(count), &done);
  if (last_error_ != Error::kNone) return 0;
  position_ += done;
  if (position_ > reached_) reached_ = position_;
  return static_cast<int32_t>(done);
}

int32_t Tztdb::Seek(int32_t offset, int32_t origin) {
  if (Connected) return Call(wire::CMD_SEEK, -1, {offset, origin});
  if (!file_) return -1;
  int64_t base;
  // From the start the whole 32-bit word is a position: a file of more than
  // 2 GiB must be reachable beyond INT32_MAX.
  int64_t distance = offset;
  switch (origin) {
    case SEEK_FROM_START:
      base = 0;
      distance = static_cast<uint32_t>(offset);
      break;
    case SEEK_FROM_CURRENT:
      base = static_cast<int64_t>(position_);
      break;
    case SEEK_FROM_END: {
      bool locked = Lock(0, 1) == DB_OK;
      uint64_t size = 0;
      Error e = file_->Size(&size);
      if (locked) ReleaseHeaderLock();
      if (e != Error::kNone) return -1;
      base = static_cast<int64_t>(size);
      break;
    }
    default:
      return -1;
  }
  int64_t target = base + distance;
  if (target < 0 || target > UINT32_MAX) return -1;
  position_ = static_cast<uint64_t>(target);
  return static_cast<int32_t>(static_cast<uint32_t>(target));
}

int32_t Tztdb::Size() {
  if (Connected) return Call(wire::CMD_SIZE, -1, {});
  if (!file_) return -1;
  bool locked = Lock(0, 1) == DB_OK;
  uint64_t size = 0;
  Error e = file_->Size(&size);
  if (locked) ReleaseHeaderLock();
  if (e != Error::kNone || size > UINT32_MAX) return -1;
  if (size > reached_) reached_ = size;
  return static_cast<int32_t>(static_cast<uint32_t>(size));
}

int32_t Tztdb::PeekSize(uint64_t* length) {
  if (Connected) {
    const int32_t size = Call(wire::CMD_SIZE, -1, {});
    if (size == -1) return -1;
    *length = static_cast<uint32_t>(size);
    return DB_OK;
  }
  if (!file_ || file_->Size(length) != Error::kNone || *length > UINT32_MAX) return -1;
  if (*length > reached_) reached_ = *length;
  return DB_OK;
}

bool Tztdb::Reaches(uint64_t end) {
  if (end <= reached_) return true;
  uint64_t length = 0;
  return PeekSize(&length) == DB_OK && end <= length;
}

int32_t Tztdb::SetSize(uint32_t length) {
  if (Connected) {
    return Call(wire::CMD_SET_SIZE, -1, {static_cast<int32_t>(length)});
  }
  if (!file_) return -1;
  uint64_t p = position_ < length ? position_ : length;
  for (int32_t attempt = 0; attempt < kSetSizeAttempts; ++attempt) {
    uint64_t size = 0;
    if (file_->SetSize(length) == Error::kNone &&
        file_->Size(&size) == Error::kNone && size == length) {
      position_ = p;
      reached_ = length;
      return DB_OK;
    }
  }
  return -1;
}

int32_t Tztdb::Lock(int32_t offset, int32_t length) {
  if (Connected) {
    int32_t status = Call(wire::CMD_LOCK, DB_NOT_OPEN, {offset, length});
    last_error_ = status == DB_RECORD_LOCKED ? Error::kLocked : Error::kIo;
    return status;
  }
  if (!file_) return DB_NOT_OPEN;
  last_error_ = file_->Lock(static_cast<uint32_t>(offset),
                            static_cast<uint32_t>(length));
  if (last_error_ == Error::kNone) return DB_OK;
  // Only a conflict is worth waiting for; callers retry -4 for as long as
  // it takes, so any other failure must not look like one.
  return last_error_ == Error::kLocked ? DB_RECORD_LOCKED : DB_LSEEK_ERROR;
}

int32_t Tztdb::Unlock(int32_t offset, int32_t length) {
  if (Connected) return Call(wire::CMD_UNLOCK, DB_NOT_OPEN, {offset, length});
  if (!file_) return DB_NOT_OPEN;
  return file_->Unlock(static_cast<uint32_t>(offset),
                       static_cast<uint32_t>(length)) == Error::kNone
             ? DB_OK
             : DB_CANT_UNLOCK;
}

int32_t Tztdb::LockFar(uint64_t offset) {
  if (!file_) return DB_NOT_OPEN;
  const Error error = file_->Lock(offset, 1);
  if (error == Error::kNone) return DB_OK;
  return error == Error::kLocked ? DB_RECORD_LOCKED : DB_LSEEK_ERROR;
}

int32_t Tztdb::UnlockFar(uint64_t offset) {
  if (!file_) return DB_NOT_OPEN;
  return file_->Unlock(offset, 1) == Error::kNone ? DB_OK : DB_CANT_UNLOCK;
}

// A header lock taken only to bracket a query must not outlive it: a caller
// that later takes the header lock through this object would wait forever.
void Tztdb::ReleaseHeaderLock() { ReleaseLockByte(this, 0); }

int32_t Tztdb::Flush() {
  if (Connected) return Call(wire::CMD_FLUSH, -1, {});
  if (!file_) return -1;
  return file_->Flush() == Error::kNone ? DB_OK : -1;
}

int32_t Tztdb::Transfer(bool write, void* buffer, int32_t count,
                        int64_t offset) {
  int32_t done = 0;
  // Another holder's lock is waited out; anything else is retried only a
  // few times, so that a damaged or vanished file cannot hang the caller.
  RetryWhileHeld(
      [&] {
        done = 0;
        last_error_ = Error::kIo;  // a failed seek is no lock conflict
        if (Seek(static_cast<int32_t>(offset), SEEK_FROM_START) ==
            static_cast<int32_t>(offset)) {
          done = write ? Write(buffer, count) : Read(buffer, count);
        }
        return done == count ? DB_OK : DB_RECORD_LOCKED;
      },
      [&](int32_t status) { return HeldElsewhere(*this, status); });
  return done;
}

int32_t Tztdb::ReadAt(void* buffer, int32_t count, int32_t offset) {
  return Transfer(false, buffer, count, static_cast<uint32_t>(offset));
}

int32_t Tztdb::ReadAtUnguarded(void* buffer, int32_t count, int32_t offset) {
  if (!Connected && file_ && count > 0) {
    uint32_t done = 0;
    const uint64_t at = static_cast<uint32_t>(offset);
    if (file_->ReadUnguarded(at, buffer, static_cast<uint32_t>(count), &done) == Error::kNone &&
        done == static_cast<uint32_t>(count)) {
      position_ = at + done;
      if (position_ > reached_) reached_ = position_;
      return count;
    }
  }
  return ReadAt(buffer, count, offset);
}

int32_t Tztdb::WriteAt(const void* buffer, int32_t count, int32_t offset) {
  return Transfer(true, const_cast<void*>(buffer), count,
                  static_cast<uint32_t>(offset));
}

int32_t Tztdb::WriteHere(int32_t flushFlag, const void* buffer,
                         uint32_t count) {
  const int32_t p = Tell();
  const int32_t n = static_cast<int32_t>(count);
  const int32_t done = Transfer(true, const_cast<void*>(buffer), n,
                                static_cast<uint32_t>(p));
  if (done != n || !flushFlag) return done;
  // Write-through: every write reaches the disk before the next is made,
  // in place as well as at the end, so a power cut costs no acknowledged
  // write and leaves the writes in their order, as a killed writer does.
  if (RetryBounded([&] { return FlushIf(flushFlag) < 0 ? DB_WRITE_ERROR : DB_OK; }) != DB_OK) {
    return DB_WRITE_ERROR;
  }
  return n;
}

bool Tztdb::LastFailureWasLock() const { return last_error_ == Error::kLocked; }

int32_t Tztdb::Delete(const std::string& name) {
  if (IsRemoteAddress(name)) {
    return SingleUse(*this, name, wire::CMD_DELETE_FILE, nullptr);
  }
  const Error e = Env()->DeleteFile(name);
  NoteOutcome(name, e);
  return e == Error::kNone ? DB_OK : DB_CANT_OPEN;
}

int32_t Tztdb::Rename(const std::string& from, const std::string& to) {
  if (IsRemoteAddress(from)) {
    std::string target = RenameTarget(to);
    return SingleUse(*this, from, wire::CMD_RENAME, &target);
  }
  return Env()->RenameFile(from, to) == Error::kNone ? DB_OK : DB_CANT_OPEN;
}

// Remote forms.

int32_t Tztdb::OpenRemote(const std::string& name, int32_t command,
                          const int32_t* words, int32_t wordCount) {
  file_.reset();
  position_ = 0;
  reached_ = 0;
  ParseAddress(name);
  int32_t status = Connect();
  if (status != DB_OK) {
    NoteFailure(name, ConnectFailureReason(status));
    return status;
  }
  BeginMessage();
  bool built = true;
  for (int32_t i = 0; i < wordCount; ++i) built = built && AppendLong(words[i]);
  int32_t reply = DB_CANT_OPEN;
  if (!built || !AppendString(Path) || !Exchange(command, &reply)) {
    Disconnect();
    // The server drops a connection at its first wrong token without a word.
    NoteFailure(name, built ? DROPPED_AT_FIRST_REQUEST : "out of memory");
    return DB_CANT_OPEN;
  }
  ClearFileFailure();
  // The connection stays whatever the reply: it is this file's until Close.
  return reply;
}

bool Tztdb::Exchange(int32_t command, int32_t* reply) {
  EndMessage(command);
  if (!Send()) return false;
  if (ReceiveLong(reply)) return true;
  Disconnect();
  return false;
}

int32_t Tztdb::Call(int32_t command, int32_t failure,
                    std::initializer_list<int32_t> args) {
  if (!HasSocket()) return failure;
  BeginMessage();
  for (int32_t arg : args) {
    if (!AppendLong(arg)) return failure;
  }
  int32_t reply;
  return Exchange(command, &reply) ? reply : failure;
}

// A reply that announces more than was asked for is a fault of the server:
// nothing beyond count is written, the connection (now out of step) is
// dropped and the read fails.
int32_t Tztdb::RemoteRead(void* buffer, int32_t count) {
  last_error_ = Error::kIo;
  int32_t n = Call(wire::CMD_READ, -1, {count});
  if (n < 0 || n > count) {
    if (n >= 0) Disconnect();
    return 0;
  }
  if (n > 0 && Receive(buffer, n) != n) {
    Disconnect();
    return 0;
  }
  last_error_ = n == 0 && count > 0 ? WhyNothingMoved(count) : Error::kNone;
  return n;
}

int32_t Tztdb::RemoteWrite(const void* buffer, int32_t count) {
  last_error_ = Error::kIo;
  if (!HasSocket() || count < 0) return 0;
  BeginMessage();
  int32_t n = 0;
  if (!AppendLong(count) || !Append(buffer, count) ||
      !Exchange(wire::CMD_WRITE, &n)) {
    return 0;
  }
  last_error_ = n == 0 && count > 0 ? WhyNothingMoved(count) : Error::kNone;
  return n;
}

// The server answers a read or write that met another holder's lock, the end
// of the file or a failing disk alike: 0 bytes. A lock attempt on the same
// range tells them apart, so that callers wait for a lock but never for ever
// on anything else.
Error Tztdb::WhyNothingMoved(int32_t count) {
  int32_t position = Tell();
  if (position == -1 || !Connected) return Error::kIo;
  int32_t status = Call(wire::CMD_LOCK, DB_NOT_OPEN, {position, count});
  if (status == DB_OK) {
    Call(wire::CMD_UNLOCK, DB_NOT_OPEN, {position, count});
    return Error::kIo;
  }
  return status == DB_RECORD_LOCKED ? Error::kLocked : Error::kIo;
}

// A failed send leaves the connection (and -44); otherwise the connection
// ends whatever the reply.
int32_t Tztdb::RemoteClose() {
  if (!HasSocket()) return DB_NOT_OPEN;
  BeginMessage();
  EndMessage(wire::CMD_CLOSE);
  if (!Send()) return DB_NO_RESULT;
  int32_t status = DB_NOT_OPEN;
  if (!ReceiveLong(&status)) status = DB_NOT_OPEN;
  Disconnect();
  return status;
}

}  // namespace zt
