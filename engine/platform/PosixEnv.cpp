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
#include <ctime>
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

// What a walk below a root found.
enum class Beneath { kInside, kOutside, kUnknown };

// openat2 with RESOLVE_BENEATH: the kernel itself refuses every way out
// (links, "..", absolute links). kUnknown when the kernel lacks it.
Beneath OpenBeneath(int rootFd, const std::string& rel, int* fd) {
  struct open_how how = {};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long r = syscall(SYS_openat2, rootFd, rel.c_str(), &how, sizeof how);
  *fd = r >= 0 ? static_cast<int>(r) : -1;
  if (r >= 0) return Beneath::kInside;
  if (errno == ENOSYS || errno == EPERM) return Beneath::kUnknown;  // EPERM: a seccomp filter
  return errno == EXDEV || errno == ELOOP ? Beneath::kOutside : Beneath::kInside;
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
  if (fd >= 0) {
    close(fd);
  } else if (b == Beneath::kInside && !rel.empty()) {  // missing: judge what exists
    size_t slash = rel.rfind('/');
    std::string folder = slash == std::string::npos ? "." : rel.substr(0, slash);
    std::string last = slash == std::string::npos ? rel : rel.substr(slash + 1);
    int folderFd = -1;
    b = OpenBeneath(rootFd, folder, &folderFd);
    struct stat st;
    if (folderFd >= 0 && fstatat(folderFd, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      b = Beneath::kOutside;
    }
    if (folderFd >= 0) close(folderFd);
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
    if (lstat(path.c_str(), &st) != 0) return Beneath::kInside;  // nothing below exists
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
    if (fd < 0 && !(access & kAccessWrite) &&
        (errno == EACCES || errno == EROFS || errno == EPERM)) {
      fd = open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    }
    if (fd < 0) return OpenError(errno, p);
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

}  // namespace

Env* Env::Default() {
  static PosixEnv* env = new PosixEnv;  // lives for the whole process
  return env;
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
