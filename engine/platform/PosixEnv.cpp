// The Env of POSIX systems (Linux).
//
// Windows share modes and byte-range locks are built from Linux
// open-file-description locks (F_OFD_*). Those belong to one open of a file,
// conflict between two opens in one process as well as between processes,
// and survive the closing of other handles of the same file, which is what
// the engine's locking needs. (Classic POSIX record locks do none of that.)
//
// Share modes: every open holds shared locks on a few bytes far above 4 GiB
// that stand for its access (read, write) and for what it denies (read,
// write). Data files stay below 4 GiB, so these bytes never meet a data lock.
// A new open first takes its own bytes and then looks for a conflict with
// the bytes of other opens; of two racing opens that conflict, at least one
// fails, never both succeed.
//
// Data locks are exclusive locks on the range itself. Every read and write
// first asks whether another open holds a lock on its range and fails as
// Windows would if so.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <queue>
#include <vector>

#include "platform/Platform.h"
#include "platform/Registry.h"
#include "platform/Foldersearch.h"

namespace zt::platform {

namespace {

// The share-mode bytes: access read, access write, deny read, deny write.
constexpr off_t kShareBase = 0x100000000LL + 0x1000;
constexpr off_t kAccessReadByte = kShareBase + 0;
constexpr off_t kAccessWriteByte = kShareBase + 1;
constexpr off_t kDenyReadByte = kShareBase + 2;
constexpr off_t kDenyWriteByte = kShareBase + 3;
constexpr off_t kShareBytes = 4;

// Seconds between 1601-01-01 and 1970-01-01.
constexpr uint64_t kEpochDelta = 11644473600ULL;

Error ErrorFromErrno(int err) {
  switch (err) {
    case ENOENT:
      return Error::kNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return Error::kPathNotFound;
    case EMFILE:
    case ENFILE:
      return Error::kTooManyFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
      return Error::kAccessDenied;
    case EAGAIN:
      return Error::kLocked;
    default:
      return Error::kIo;
  }
}

std::string ToOsPath(const std::string& name) {
  std::string p = name;
  std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

bool PathExists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// The entry of folder whose name equals name without regard to (ASCII) case.
bool FindCaseVariant(const std::string& folder, const std::string& name,
                     std::string* found) {
  DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return false;
  bool ok = false;
  while (dirent* e = readdir(dir)) {
    if (strcasecmp(e->d_name, name.c_str()) == 0) {
      *found = e->d_name;
      ok = true;
      break;
    }
  }
  closedir(dir);
  return ok;
}

// The path as it exists on disk when it exists only in another case: each
// component that is missing as written is replaced by its case variant.
// Components without a variant stay as written.
std::string ResolveCase(const std::string& path) {
  if (path.empty() || PathExists(path)) return path;
  std::string out;
  size_t i = 0;
  if (path[0] == '/') {
    out = "/";
    i = 1;
  }
  bool resolving = true;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(i, slash - i);
    if (!part.empty()) {
      std::string candidate = out + part;
      if (resolving && !PathExists(candidate)) {
        std::string variant;
        if (FindCaseVariant(out, part, &variant)) {
          candidate = out + variant;
        } else {
          resolving = false;  // nothing below a missing folder can exist
        }
      }
      out = candidate;
    }
    if (slash < path.size()) out += '/';
    i = slash + 1;
  }
  return out;
}

std::string FolderOf(const std::string& p) {
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

// ENOENT means a missing file only when its folder exists.
Error MissingError(const std::string& p) {
  struct stat st;
  std::string folder = FolderOf(p);
  if (stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return Error::kNotFound;
  }
  return Error::kPathNotFound;
}

Error OpenError(int err, const std::string& p) {
  return err == ENOENT ? MissingError(p) : ErrorFromErrno(err);
}

struct flock MakeLock(short type, off_t start, off_t len) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  return fl;
}

// True when an open other than fd holds a lock that conflicts with a lock of
// this type on the range.
bool OthersHold(int fd, short type, off_t start, off_t len) {
  struct flock fl = MakeLock(type, start, len);
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

bool TakeShared(int fd, off_t byte) {
  struct flock fl = MakeLock(F_RDLCK, byte, 1);
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// Takes this open's share-mode bytes and checks them against every other
// open of the file.
Error ClaimShareMode(int fd, uint32_t access, uint32_t share) {
  bool read = access & kAccessRead, write = access & kAccessWrite;
  bool denyRead = !(share & kShareRead), denyWrite = !(share & kShareWrite);
  if ((read && !TakeShared(fd, kAccessReadByte)) ||
      (write && !TakeShared(fd, kAccessWriteByte)) ||
      (denyRead && !TakeShared(fd, kDenyReadByte)) ||
      (denyWrite && !TakeShared(fd, kDenyWriteByte))) {
    return Error::kIo;
  }
  if ((read && OthersHold(fd, F_WRLCK, kDenyReadByte, 1)) ||
      (write && OthersHold(fd, F_WRLCK, kDenyWriteByte, 1)) ||
      (denyRead && OthersHold(fd, F_WRLCK, kAccessReadByte, 1)) ||
      (denyWrite && OthersHold(fd, F_WRLCK, kAccessWriteByte, 1))) {
    return Error::kSharingViolation;
  }
  return Error::kNone;
}

// Whether any open of the file at p exists (Windows refuses to delete or
// rename a file that is open without delete sharing, which no open of the
// engine grants).
bool IsOpenSomewhere(const std::string& p) {
  int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  bool open = OthersHold(fd, F_WRLCK, kShareBase, kShareBytes);
  close(fd);
  return open;
}

uint64_t ToFileTime(const struct timespec& ts) {
  return (static_cast<uint64_t>(ts.tv_sec) + kEpochDelta) * 10000000ULL +
         static_cast<uint64_t>(ts.tv_nsec) / 100;
}

FileInfo InfoFromStat(const struct stat& st) {
  FileInfo info;
  info.attributes = S_ISDIR(st.st_mode) ? kAttrDirectory : kAttrArchive;
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
    info.attributes |= kAttrReadOnly;
  }
  // Linux keeps no creation time in struct stat; the change time is the
  // closest it has.
  info.creation_time = ToFileTime(st.st_ctim);
  info.last_access_time = ToFileTime(st.st_atim);
  info.last_write_time = ToFileTime(st.st_mtim);
  info.size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
  return info;
}

class PosixFile final : public File {
 public:
  PosixFile(int fd, bool canRead, bool canWrite, bool writableFd)
      : fd_(fd), can_read_(canRead), can_write_(canWrite),
        lock_type_(writableFd ? F_WRLCK : F_RDLCK) {}
  ~PosixFile() override {
    if (fd_ >= 0) close(fd_);
  }

  Error Read(uint64_t offset, void* buffer, uint32_t n,
             uint32_t* done) override {
    *done = 0;
    if (fd_ < 0) return Error::kIo;
    if (!can_read_) return Error::kAccessDenied;
    if (n == 0) return Error::kNone;
    if (OthersHold(fd_, F_RDLCK, static_cast<off_t>(offset), n)) {
      return Error::kLocked;
    }
    return ReadUnguarded(offset, buffer, n, done);
  }

  // The byte-range locks stand for the mandatory locks of the format's
  // platform, which make a read of a locked range fail; this read skips
  // the test.
  Error ReadUnguarded(uint64_t offset, void* buffer, uint32_t n,
                      uint32_t* done) override {
    *done = 0;
    if (fd_ < 0) return Error::kIo;
    if (!can_read_) return Error::kAccessDenied;
    auto* p = static_cast<char*>(buffer);
    while (*done < n) {
      ssize_t got = pread(fd_, p + *done, n - *done,
                          static_cast<off_t>(offset + *done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return ErrorFromErrno(errno);
      if (got == 0) break;  // end of file
      *done += static_cast<uint32_t>(got);
    }
    return Error::kNone;
  }

  Error Write(uint64_t offset, const void* buffer, uint32_t n,
              uint32_t* done) override {
    *done = 0;
    if (fd_ < 0) return Error::kIo;
    if (!can_write_) return Error::kAccessDenied;
    if (n == 0) return Error::kNone;
    if (OthersHold(fd_, F_WRLCK, static_cast<off_t>(offset), n)) {
      return Error::kLocked;
    }
    const auto* p = static_cast<const char*>(buffer);
    while (*done < n) {
      ssize_t put = pwrite(fd_, p + *done, n - *done,
                           static_cast<off_t>(offset + *done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return put < 0 ? ErrorFromErrno(errno) : Error::kIo;
      *done += static_cast<uint32_t>(put);
    }
    return Error::kNone;
  }

  Error Size(uint64_t* size) override {
    struct stat st;
    if (fd_ < 0 || fstat(fd_, &st) != 0) return Error::kIo;
    *size = static_cast<uint64_t>(st.st_size);
    return Error::kNone;
  }

  Error SetSize(uint64_t length) override {
    if (fd_ < 0) return Error::kIo;
    if (!can_write_) return Error::kAccessDenied;
    while (ftruncate(fd_, static_cast<off_t>(length)) != 0) {
      if (errno != EINTR) return ErrorFromErrno(errno);
    }
    return Error::kNone;
  }

  Error Lock(uint64_t offset, uint64_t length) override {
    if (fd_ < 0) return Error::kIo;
    if (length == 0) return Error::kNone;
    for (const Range& r : locks_) {
      if (offset < r.offset + r.length && r.offset < offset + length) {
        return Error::kLocked;
      }
    }
    struct flock fl = MakeLock(lock_type_, static_cast<off_t>(offset),
                               static_cast<off_t>(length));
    if (fcntl(fd_, F_OFD_SETLK, &fl) != 0) {
      return errno == EAGAIN || errno == EACCES ? Error::kLocked
                                                : ErrorFromErrno(errno);
    }
    locks_.push_back({offset, length});
    return Error::kNone;
  }

  Error Unlock(uint64_t offset, uint64_t length) override {
    if (fd_ < 0) return Error::kIo;
    auto it = std::find_if(locks_.begin(), locks_.end(), [&](const Range& r) {
      return r.offset == offset && r.length == length;
    });
    if (it == locks_.end()) return Error::kNotLocked;
    struct flock fl = MakeLock(F_UNLCK, static_cast<off_t>(offset),
                               static_cast<off_t>(length));
    if (fcntl(fd_, F_OFD_SETLK, &fl) != 0) return ErrorFromErrno(errno);
    locks_.erase(it);
    return Error::kNone;
  }

  Error Flush() override {
    if (fd_ < 0) return Error::kIo;
    return fsync(fd_) == 0 ? Error::kNone : ErrorFromErrno(errno);
  }

  Error Close() override {
    if (fd_ < 0) return Error::kIo;
    int fd = fd_;
    fd_ = -1;
    locks_.clear();
    // The descriptor is gone even when close reports an error.
    return close(fd) == 0 || errno == EINTR ? Error::kNone : Error::kIo;
  }

 private:
  struct Range {
    uint64_t offset;
    uint64_t length;
  };

  int fd_;
  bool can_read_;
  bool can_write_;
  short lock_type_;  // read-only descriptors can only hold shared locks
  std::vector<Range> locks_;
};

// A file opened for reading and writing may be opened for reading alone
// when writing is not asked for and the system refused it.
bool ReadOnlyWillDo(uint32_t access, int err) {
  return !(access & kAccessWrite) && (err == EACCES || err == EROFS || err == EPERM);
}

// Makes fd, just opened, the File of an open: a regular file only, with its
// share mode claimed and, for kCreateAlways, cut to length 0. Closes fd on
// failure.
Error AdoptOpened(int fd, bool writableFd, uint32_t access, uint32_t share,
                  Disposition disposition, std::unique_ptr<File>* file) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return Error::kAccessDenied;
  }
  Error e = ClaimShareMode(fd, access | kAccessRead, share);
  if (e == Error::kNone && disposition == Disposition::kCreateAlways &&
      ftruncate(fd, 0) != 0) {
    e = ErrorFromErrno(errno);
  }
  if (e != Error::kNone) {
    close(fd);
    return e;
  }
  *file = std::make_unique<PosixFile>(fd, true, (access & kAccessWrite) != 0,
                                      writableFd);
  return Error::kNone;
}

// Socket errors, in one place.
Error SocketError(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EAFNOSUPPORT:
    case EPROTONOSUPPORT:
      return Error::kNoSocket;
    case ECONNREFUSED:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ETIMEDOUT:
    case EADDRNOTAVAIL:
      return Error::kConnectFailed;
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
    case ESHUTDOWN:
      return Error::kConnectionClosed;
    case EAGAIN:
      return Error::kTimedOut;
    default:
      return Error::kIo;
  }
}

class PosixSocket final : public Socket {
 public:
  explicit PosixSocket(int fd) : fd_(fd) {}
  ~PosixSocket() override { Close(); }

  Error Connect(uint32_t ipv4, uint16_t port) override {
    if (fd_ < 0) return Error::kIo;
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(ipv4);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      return Error::kNone;
    }
    // An interrupted connect goes on in the background; wait for its end.
    if (errno == EINTR || errno == EINPROGRESS) return FinishConnect();
    Error e = SocketError(errno);
    return e == Error::kConnectFailed ? e : Error::kConnectFailed;
  }

  Error Send(const void* data, uint32_t n, uint32_t* sent) override {
    *sent = 0;
    if (fd_ < 0) return Error::kIo;
    for (;;) {
      ssize_t put = send(fd_, data, n, MSG_NOSIGNAL);
      if (put >= 0) {
        *sent = static_cast<uint32_t>(put);
        return Error::kNone;
      }
      if (errno != EINTR) return SocketError(errno);
    }
  }

  Error WaitReadable(int32_t timeoutMs) override {
    if (fd_ < 0) return Error::kIo;
    pollfd p = {fd_, POLLIN, 0};
    int ready = poll(&p, 1, timeoutMs);
    if (ready > 0) return Error::kNone;
    if (ready == 0 || errno == EINTR) return Error::kTimedOut;
    return SocketError(errno);
  }

  Error Receive(void* buffer, uint32_t n, uint32_t* got) override {
    *got = 0;
    if (fd_ < 0) return Error::kIo;
    for (;;) {
      ssize_t r = recv(fd_, buffer, n, 0);
      if (r > 0) {
        *got = static_cast<uint32_t>(r);
        return Error::kNone;
      }
      if (r == 0) return n == 0 ? Error::kNone : Error::kConnectionClosed;
      if (errno != EINTR) return SocketError(errno);
    }
  }

  void Close() override {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  Error FinishConnect() {
    pollfd p = {fd_, POLLOUT, 0};
    while (poll(&p, 1, -1) < 0) {
      if (errno != EINTR) return Error::kConnectFailed;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      return Error::kConnectFailed;
    }
    return Error::kNone;
  }

  int fd_;
};


// ---- Names below a root ----------------------------------------------------

// Opens rel below dirFd the way the kernel confines it: no "..", absolute
// name or link leads out (EXDEV), magic links of /proc are refused. -1 with
// errno on failure.
int OpenAt2(int dirFd, const std::string& rel, int flags, mode_t mode) {
  struct open_how how = {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long r = syscall(SYS_openat2, dirFd, rel.empty() ? "." : rel.c_str(), &how, sizeof how);
  return r >= 0 ? static_cast<int>(r) : -1;
}


// What a walk below a root found.
enum class Beneath { kInside, kOutside, kUnknown, kMissing };

// openat2 with RESOLVE_BENEATH: the kernel itself refuses every way out
// (links, "..", absolute links). kUnknown when the kernel lacks it, kMissing
// when a component does not exist (or is no folder); every other failure,
// out of descriptors or memory included, counts as outside: the check fails
// closed.
Beneath OpenBeneath(int rootFd, const std::string& rel, int* fd) {
  *fd = OpenAt2(rootFd, rel, O_PATH, 0);
  if (*fd >= 0) return Beneath::kInside;
  if (errno == ENOSYS || errno == EPERM) return Beneath::kUnknown;  // EPERM: a seccomp filter
  return errno == ENOENT || errno == ENOTDIR ? Beneath::kMissing : Beneath::kOutside;
}

bool IsBelow(const std::string& root, const std::string& path) {
  return path == root ||
         (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
          (root.back() == '/' || path[root.size()] == '/'));
}

// The kernel's answer, for kernels with openat2: the name, or else its
// folder and then its last component, which must not be a dangling link.
Beneath CheckWithOpenat2(const std::string& root, const std::string& rel) {
  int rootFd = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) return Beneath::kOutside;
  int fd = -1;
  Beneath b = rel.empty() ? Beneath::kInside : OpenBeneath(rootFd, rel, &fd);
  if (fd >= 0) close(fd);
  if (b == Beneath::kMissing) {  // judge what exists
    size_t slash = rel.rfind('/');
    std::string folder = slash == std::string::npos ? "." : rel.substr(0, slash);
    std::string last = slash == std::string::npos ? rel : rel.substr(slash + 1);
    int folderFd = -1;
    b = OpenBeneath(rootFd, folder, &folderFd);
    if (b == Beneath::kMissing) b = Beneath::kInside;  // nothing below a missing folder exists
    if (folderFd >= 0) {
      struct stat st;
      if (fstatat(folderFd, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) b = Beneath::kOutside;
      } else if (errno != ENOENT) {
        b = Beneath::kOutside;
      }
      close(folderFd);
    }
  }
  close(rootFd);
  return b;
}

// Without openat2: every component that is a link must resolve to a place
// below the root; a dangling link refuses the name.
Beneath CheckEachComponent(const std::string& root, const std::string& rel) {
  std::string path = root;
  size_t i = 0;
  while (i < rel.size()) {
    size_t slash = rel.find('/', i);
    if (slash == std::string::npos) slash = rel.size();
    std::string part = rel.substr(i, slash - i);
    i = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return Beneath::kOutside;
    if (path.back() != '/') path += '/';
    path += part;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {  // nothing below a missing name exists
      return errno == ENOENT || errno == ENOTDIR ? Beneath::kInside : Beneath::kOutside;
    }
    if (!S_ISLNK(st.st_mode)) continue;
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr) return Beneath::kOutside;
    bool inside = IsBelow(root, real);
    free(real);
    if (!inside) return Beneath::kOutside;
  }
  return Beneath::kInside;
}

class PosixEnv final : public Env {
 public:
  Error OpenFile(const std::string& name, uint32_t access, uint32_t share,
                 Disposition disposition,
                 std::unique_ptr<File>* file) override {
    file->reset();
    std::string p = ResolveCase(ToOsPath(name));
    int flags = O_RDWR | O_CLOEXEC | O_NOCTTY;
    if (disposition == Disposition::kCreateAlways) flags |= O_CREAT;
    int fd = open(p.c_str(), flags, 0666);
    bool writableFd = fd >= 0;
    if (fd < 0 && ReadOnlyWillDo(access, errno)) {
      fd = open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    }
    if (fd < 0) return OpenError(errno, p);
    return AdoptOpened(fd, writableFd, access, share, disposition, file);
  }

  Error CheckBeneath(const std::string& root,
                     const std::string& name) override {
    std::string p = ResolveCase(ToOsPath(name));
    if (!IsBelow(root, p)) return Error::kAccessDenied;
    std::string rel = p.substr(std::min(p.size(), root.size()));
    while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    Beneath b = CheckWithOpenat2(root, rel);
    if (b == Beneath::kUnknown) b = CheckEachComponent(root, rel);
    return b == Beneath::kInside ? Error::kNone : Error::kAccessDenied;
  }

  Error DeleteFile(const std::string& name) override {
    std::string p = ResolveCase(ToOsPath(name));
    if (IsOpenSomewhere(p)) return Error::kSharingViolation;
    if (unlink(p.c_str()) != 0) return OpenError(errno, p);
    return Error::kNone;
  }

  Error RenameFile(const std::string& from, const std::string& to) override {
    std::string src = ResolveCase(ToOsPath(from));
    std::string dst = ResolveCase(ToOsPath(to));
    if (IsOpenSomewhere(src)) return Error::kSharingViolation;
    // Like MoveFile, never replace an existing target.
    if (renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(),
                  RENAME_NOREPLACE) != 0) {
      return errno == EEXIST ? Error::kAccessDenied : OpenError(errno, src);
    }
    return Error::kNone;
  }

  Error SyncFolder(const std::string& name) override {
    std::string p = ResolveCase(ToOsPath(name.empty() ? std::string(".") : name));
    int fd = open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return OpenError(errno, p);
    const bool synced = fsync(fd) == 0;
    const int saved = errno;
    close(fd);
    return synced ? Error::kNone : ErrorFromErrno(saved);
  }

  Error GetFileInfo(const std::string& name, FileInfo* info) override {
    std::string p = ResolveCase(ToOsPath(name));
    struct stat st;
    if (stat(p.c_str(), &st) != 0) return OpenError(errno, p);
    *info = InfoFromStat(st);
    return Error::kNone;
  }

  Error FindFiles(const std::string& pattern,
                  std::unique_ptr<DirSearch>* search) override {
    search->reset();
    std::string p = ToOsPath(pattern);
    size_t slash = p.rfind('/');
    std::string folder = slash == std::string::npos ? "." : FolderOf(p);
    std::string mask = slash == std::string::npos ? p : p.substr(slash + 1);
    folder = ResolveCase(folder);
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return Error::kPathNotFound;
    std::vector<DirEntry> entries;
    while (dirent* e = readdir(dir)) {
      std::string n = e->d_name;
      if (n == "." || n == ".." || !WildcardMatches(mask.c_str(), n.c_str())) continue;
      struct stat st;
      std::string full = (folder == "/" ? "" : folder) + "/" + n;
      if (stat(full.c_str(), &st) != 0) continue;  // vanished or dangling
      entries.push_back({n, InfoFromStat(st)});
    }
    closedir(dir);
    if (entries.empty()) return Error::kNotFound;
    *search = std::make_unique<SortedDirSearch>(std::move(entries));
    return Error::kNone;
  }

  std::string TempFolder() override {
    const char* t = std::getenv("TMPDIR");
    std::string folder = t != nullptr && *t ? t : "/tmp";
    if (folder.back() != '/') folder += '/';
    return folder;
  }

  Error ResolveHost(const std::string& host, uint32_t* ipv4) override {
    in_addr addr;
    if (inet_aton(host.c_str(), &addr) != 0) {
      *ipv4 = ntohl(addr.s_addr);
      return Error::kNone;
    }
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 ||
        found == nullptr) {
      return Error::kHostNotFound;
    }
    *ipv4 = ntohl(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(found);
    return Error::kNone;
  }

  Error OpenSocket(std::unique_ptr<Socket>* socket) override {
    socket->reset();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error::kNoSocket;
    *socket = std::make_unique<PosixSocket>(fd);
    return Error::kNone;
  }

  bool ReadRegistryValue(Hive hive, const std::string& key,
                         const std::string& value, std::string* data) override {
    return registry::ReadValue(hive, key, value, data);
  }
  bool RegistryKeyExists(Hive hive, const std::string& key) override {
    return registry::KeyExists(hive, key);
  }
  std::vector<std::string> RegistrySubkeys(Hive hive,
                                           const std::string& key) override {
    return registry::Subkeys(hive, key);
  }

  uint64_t NowFileTime() override {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ToFileTime(ts);
  }

  void SleepMs(uint32_t milliseconds) override {
    struct timespec ts;
    ts.tv_sec = milliseconds / 1000;
    ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }

  // A terminal bell is no warning for a program without one; stay quiet.
  void Beep() override {}
};


// ---- An Env confined to one folder ----------------------------------------

// rel's folder ("" for the root) and last component.
void SplitRel(const std::string& rel, std::string* folder, std::string* leaf) {
  size_t slash = rel.rfind('/');
  *folder = slash == std::string::npos ? std::string() : rel.substr(0, slash);
  *leaf = slash == std::string::npos ? rel : rel.substr(slash + 1);
}

std::string JoinRel(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

class BeneathEnv;

// A search that holds one window of names, the smallest not yet given, and
// reads the folder again for the next window: memory stays bounded however
// large the folder, and the names still come in name order (bytewise).
class WindowedDirSearch final : public DirSearch {
 public:
  WindowedDirSearch(const BeneathEnv* env, std::string folder, std::string mask)
      : env_(env), folder_(std::move(folder)), mask_(std::move(mask)) {}

  // Reads the next window. An error when the folder cannot be opened.
  Error Fill();
  bool Empty() const { return window_.empty() && last_; }
  bool Next(DirEntry* entry) override;

 private:
  // What a name costs while a window is built and then held.
  static size_t Cost(size_t nameSize) {
    return sizeof(DirEntry) + sizeof(std::string) + nameSize + 1;
  }

  const BeneathEnv* env_;
  const std::string folder_;  // relative to the root
  const std::string mask_;
  std::vector<DirEntry> window_;
  size_t next_ = 0;
  std::string after_;     // the last name of the windows so far
  bool started_ = false;  // after_ is set
  bool last_ = false;     // no matching name lies beyond the window
};

class BeneathEnv final : public EnvWrapper {
 public:
  BeneathEnv(Env* base, std::string root, int rootFd)
      : EnvWrapper(base), root_(std::move(root)), rootFd_(rootFd) {
    // A kernel without openat2 (or a filter that forbids it) is found
    // once; every later failure of openat2 is the answer itself.
    int fd = OpenAt2(rootFd_, ".", O_PATH | O_DIRECTORY, 0);
    walk_ = fd < 0 && (errno == ENOSYS || errno == EPERM);
    if (fd >= 0) close(fd);
  }
  ~BeneathEnv() override { close(rootFd_); }

  // rel below the root, opened with flags, or -1 with errno (EXDEV for a
  // way out).
  int OpenRel(const std::string& rel, int flags, mode_t mode) const {
    if (!walk_) return OpenAt2(rootFd_, rel, flags, mode);
    if (CheckEachComponent(root_, rel) != Beneath::kInside) {
      errno = EXDEV;
      return -1;
    }
    return openat(rootFd_, rel.empty() ? "." : rel.c_str(), flags | O_CLOEXEC, mode);
  }

  // The entry's information; links are followed only below the root.
  bool EntryInfo(int folderFd, const std::string& folder, const char* name,
                 FileInfo* info) const {
    struct stat st;
    if (fstatat(folderFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISLNK(st.st_mode)) {
      int fd = OpenRel(JoinRel(folder, name), O_PATH, 0);
      if (fd < 0) return false;  // dangling, or leading out
      const bool ok = fstat(fd, &st) == 0;
      close(fd);
      if (!ok) return false;
    }
    *info = InfoFromStat(st);
    return true;
  }

  Error OpenFile(const std::string& name, uint32_t access, uint32_t share,
                 Disposition disposition, std::unique_ptr<File>* file) override {
    file->reset();
    std::string rel;
    if (Error e = Locate(name, &rel); e != Error::kNone) return e;
    int flags = O_RDWR | O_NOCTTY;
    if (disposition == Disposition::kCreateAlways) flags |= O_CREAT;
    int fd = OpenRel(rel, flags, 0666);
    bool writableFd = fd >= 0;
    if (fd < 0 && ReadOnlyWillDo(access, errno)) fd = OpenRel(rel, O_RDONLY | O_NOCTTY, 0);
    if (fd < 0) return RelError(errno, rel);
    return AdoptOpened(fd, writableFd, access, share, disposition, file);
  }

  Error DeleteFile(const std::string& name) override {
    std::string rel, folder, leaf;
    int folderFd = -1;
    if (Error e = OpenFolderOf(name, &rel, &folder, &leaf, &folderFd); e != Error::kNone) {
      return e;
    }
    Error e = NotOpenAnywhere(rel);
    if (e == Error::kNone && unlinkat(folderFd, leaf.c_str(), 0) != 0) e = RelError(errno, rel);
    close(folderFd);
    return e;
  }

  Error RenameFile(const std::string& from, const std::string& to) override {
    std::string rel, folder, leaf, toRel, toFolder, toLeaf;
    int fromFd = -1, toFd = -1;
    if (Error e = OpenFolderOf(from, &rel, &folder, &leaf, &fromFd); e != Error::kNone) return e;
    Error e = OpenFolderOf(to, &toRel, &toFolder, &toLeaf, &toFd);
    if (e == Error::kNone) e = NotOpenAnywhere(rel);
    // Like MoveFile, never replace an existing target.
    if (e == Error::kNone &&
        renameat2(fromFd, leaf.c_str(), toFd, toLeaf.c_str(), RENAME_NOREPLACE) != 0) {
      e = errno == EEXIST ? Error::kAccessDenied : RelError(errno, rel);
    }
    close(fromFd);
    if (toFd >= 0) close(toFd);
    return e;
  }

  Error GetFileInfo(const std::string& name, FileInfo* info) override {
    std::string rel;
    if (Error e = Locate(name, &rel); e != Error::kNone) return e;
    int fd = OpenRel(rel, O_PATH, 0);
    if (fd < 0) return RelError(errno, rel);
    struct stat st;
    const bool ok = fstat(fd, &st) == 0;
    const int saved = errno;
    close(fd);
    if (!ok) return ErrorFromErrno(saved);
    *info = InfoFromStat(st);
    return Error::kNone;
  }

  Error SyncFolder(const std::string& name) override {
    std::string rel;
    if (Error e = Locate(name, &rel); e != Error::kNone) return e;
    int fd = OpenRel(rel, O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) return RelError(errno, rel);
    const bool synced = fsync(fd) == 0;
    const int saved = errno;
    close(fd);
    return synced ? Error::kNone : ErrorFromErrno(saved);
  }

  Error FindFiles(const std::string& pattern, std::unique_ptr<DirSearch>* search) override {
    search->reset();
    std::string p = ToOsPath(pattern), folder, mask, rel;
    SplitRel(p, &folder, &mask);
    if (Error e = Locate(folder, &rel); e != Error::kNone) return e;
    auto found = std::make_unique<WindowedDirSearch>(this, rel, mask);
    if (Error e = found->Fill(); e != Error::kNone) {
      return e == Error::kNotFound ? Error::kPathNotFound : e;
    }
    if (found->Empty()) return Error::kNotFound;
    *search = std::move(found);
    return Error::kNone;
  }

 private:
  // The name relative to the root, with the case of what exists on disk
  // (ResolveCase, done through the root's handle). kAccessDenied for a name
  // that is not below the root.
  Error Locate(const std::string& name, std::string* rel) const {
    std::string p = ToOsPath(name);
    if (!IsBelow(root_, p)) return Error::kAccessDenied;
    std::string r = p.substr(std::min(p.size(), root_.size()));
    while (!r.empty() && r.front() == '/') r.erase(0, 1);
    *rel = ResolveCaseBeneath(r);
    return Error::kNone;
  }

  // Each component missing as written is replaced by its case variant; the
  // exact name is tried first, and a folder is read only when it fails.
  std::string ResolveCaseBeneath(const std::string& rel) const {
    struct stat st;
    if (rel.empty() || fstatat(rootFd_, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return rel;
    std::string out;
    size_t i = 0;
    bool resolving = true;
    while (i <= rel.size()) {
      size_t slash = rel.find('/', i);
      if (slash == std::string::npos) slash = rel.size();
      std::string part = rel.substr(i, slash - i);
      if (!part.empty()) {
        std::string candidate = out + part;
        if (resolving && fstatat(rootFd_, candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          std::string variant;
          if (FindCaseVariantBelow(out, part, &variant)) {
            candidate = out + variant;
          } else {
            resolving = false;  // nothing below a missing folder can exist
          }
        }
        out = candidate;
      }
      if (slash < rel.size()) out += '/';
      i = slash + 1;
    }
    return out;
  }

  // The entry of folder (relative, "" or ending in '/') that equals name
  // without regard to case, read in the pieces readdir takes.
  bool FindCaseVariantBelow(const std::string& folder, const std::string& name,
                            std::string* found) const {
    int fd = OpenRel(folder, O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) return false;
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
      close(fd);
      return false;
    }
    bool ok = false;
    while (dirent* e = readdir(dir)) {
      if (strcasecmp(e->d_name, name.c_str()) == 0) {
        *found = e->d_name;
        ok = true;
        break;
      }
    }
    closedir(dir);
    return ok;
  }

  // An errno of a call below the root: a way out is a refusal; a missing
  // name is kNotFound when its folder exists.
  Error RelError(int err, const std::string& rel) const {
    if (err == EXDEV || err == ELOOP) return Error::kAccessDenied;
    if (err != ENOENT) return ErrorFromErrno(err);
    std::string folder, leaf;
    SplitRel(rel, &folder, &leaf);
    int fd = OpenRel(folder, O_PATH | O_DIRECTORY, 0);
    if (fd < 0) return Error::kPathNotFound;
    close(fd);
    return Error::kNotFound;
  }

  // The folder of name, opened below the root, for a call on its entry.
  Error OpenFolderOf(const std::string& name, std::string* rel, std::string* folder,
                     std::string* leaf, int* folderFd) const {
    *folderFd = -1;
    if (Error e = Locate(name, rel); e != Error::kNone) return e;
    SplitRel(*rel, folder, leaf);
    if (leaf->empty() || *leaf == "." || *leaf == "..") return Error::kAccessDenied;
    *folderFd = OpenRel(*folder, O_PATH | O_DIRECTORY, 0);
    return *folderFd >= 0 ? Error::kNone : RelError(errno, *rel);
  }

  // kSharingViolation while any handle has the file open; kAccessDenied
  // when the name is a link that leads out of the root. A missing name
  // passes: the call itself reports it.
  Error NotOpenAnywhere(const std::string& rel) const {
    int fd = OpenRel(rel, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0);
    if (fd < 0) return errno == ENOENT ? Error::kNone : RelError(errno, rel);
    const bool open = OthersHold(fd, F_WRLCK, kShareBase, kShareBytes);
    close(fd);
    return open ? Error::kSharingViolation : Error::kNone;
  }

  const std::string root_;
  const int rootFd_;
  bool walk_ = false;  // no openat2: CheckEachComponent, then the open
};

Error WindowedDirSearch::Fill() {
  window_.clear();
  next_ = 0;
  int fd = env_->OpenRel(folder_, O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return ErrorFromErrno(errno == EXDEV ? EACCES : errno);
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return ErrorFromErrno(errno);
  }
  // The smallest matching names past after_, within the window's bytes.
  std::priority_queue<std::string> smallest;
  size_t bytes = 0;
  bool cut = false;
  while (dirent* e = readdir(dir)) {
    const char* n = e->d_name;
    if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) continue;
    if (started_ && after_.compare(n) >= 0) continue;
    // A full window keeps nothing past its largest name.
    if (cut && smallest.top().compare(n) <= 0) continue;
    if (!WildcardMatches(mask_.c_str(), n)) continue;
    smallest.emplace(n);
    bytes += Cost(std::strlen(n));
    while (bytes > kSearchWindowBytes && smallest.size() > 1) {
      bytes -= Cost(smallest.top().size());
      smallest.pop();
      cut = true;
    }
  }
  std::vector<std::string> names(smallest.size());
  for (size_t i = names.size(); i-- > 0; smallest.pop()) names[i] = smallest.top();
  for (const std::string& n : names) {
    FileInfo info;
    if (env_->EntryInfo(dirfd(dir), folder_, n.c_str(), &info)) {
      window_.push_back({n, info});  // vanished, dangling or leading out: not listed
    }
  }
  closedir(dir);
  if (!names.empty()) {
    after_ = names.back();
    started_ = true;
  }
  last_ = !cut;
  return Error::kNone;
}

bool WindowedDirSearch::Next(DirEntry* entry) {
  while (next_ >= window_.size()) {
    if (last_ || Fill() != Error::kNone) return false;
  }
  *entry = window_[next_++];
  return true;
}
}  // namespace

Env* Env::Default() {
  static PosixEnv* env = new PosixEnv;  // lives for the whole process
  return env;
}

std::unique_ptr<Env> NewBeneathEnv(Env* base, const std::string& root) {
  int rootFd = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) return nullptr;
  return std::make_unique<BeneathEnv>(base, root, rootFd);
}

void AdviseHugePages(void* p, size_t bytes) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHuge - 1);
  if (end > begin) {
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
}

}  // namespace zt::platform
