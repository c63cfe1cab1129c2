// The Env of Windows: the file behaviour the engine asks for is the
// system's own, so this is mostly a translation of names and errors.
//
// Names are UTF-8 inside the engine and UTF-16 for the system. Share modes
// are CreateFileW's; byte-range locks are LockFileEx's (exclusive, never
// waiting), which already conflict with the handle's own locks and make
// reads and writes of a locked range fail. No open grants FILE_SHARE_DELETE,
// so a file cannot be deleted or renamed while any handle has it open.
// Folder names ignore case on the system's own file systems.
//
// Searches list the folder with FindFirstFileW and match the mask with the
// engine's own matcher, so that short 8.3 aliases never match ("*.zt" must
// not list "a.ztr" through its alias A~1.ZT).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/Platform.h"
#include "platform/Foldersearch.h"

namespace zt::platform {

namespace {

// ---- Names and errors -------------------------------------------------------

std::wstring Wide(const std::string& s) {
  if (s.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(std::max(n, 0)), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string Narrow(const wchar_t* w, int len = -1) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, len, s.data(), n, nullptr, nullptr);
  if (len < 0 && !s.empty()) s.pop_back();  // the counted NUL
  return s;
}

// The system name: '\' between folders.
std::wstring OsName(const std::string& name) {
  std::wstring w = Wide(name);
  std::replace(w.begin(), w.end(), L'/', L'\\');
  return w;
}

Error ErrorFromCode(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
      return Error::kNotFound;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_INVALID_DRIVE:
      return Error::kPathNotFound;
    case ERROR_TOO_MANY_OPEN_FILES:
      return Error::kTooManyFiles;
    case ERROR_SHARING_VIOLATION:
      return Error::kSharingViolation;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return Error::kAccessDenied;
    case ERROR_LOCK_VIOLATION:
      return Error::kLocked;
    case ERROR_NOT_LOCKED:
      return Error::kNotLocked;
    default:
      return Error::kIo;
  }
}

Error LastError() { return ErrorFromCode(GetLastError()); }

uint64_t Join(DWORD high, DWORD low) { return (uint64_t{high} << 32) | low; }
uint64_t FromFileTime(const FILETIME& t) { return Join(t.dwHighDateTime, t.dwLowDateTime); }

FileInfo InfoFromData(const WIN32_FILE_ATTRIBUTE_DATA& d) {
  FileInfo info;
  info.attributes = d.dwFileAttributes;
  info.creation_time = FromFileTime(d.ftCreationTime);
  info.last_access_time = FromFileTime(d.ftLastAccessTime);
  info.last_write_time = FromFileTime(d.ftLastWriteTime);
  info.size = (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                  ? 0
                  : Join(d.nFileSizeHigh, d.nFileSizeLow);
  return info;
}

OVERLAPPED At(uint64_t offset) {
  OVERLAPPED o = {};
  o.Offset = static_cast<DWORD>(offset);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return o;
}

// ---- Files ------------------------------------------------------------------

class WinFile final : public File {
 public:
  WinFile(HANDLE h, bool canWrite) : h_(h), can_write_(canWrite) {}
  ~WinFile() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }

  Error Read(uint64_t offset, void* buffer, uint32_t n, uint32_t* done) override {
    *done = 0;
    if (h_ == INVALID_HANDLE_VALUE) return Error::kIo;
    if (n == 0) return Error::kNone;
    auto* p = static_cast<char*>(buffer);
    while (*done < n) {
      OVERLAPPED o = At(offset + *done);
      DWORD got = 0;
      if (!ReadFile(h_, p + *done, n - *done, &got, &o)) {
        DWORD code = GetLastError();
        if (code == ERROR_HANDLE_EOF) break;
        *done = 0;
        return ErrorFromCode(code);
      }
      if (got == 0) break;  // end of file
      *done += got;
    }
    return Error::kNone;
  }

  Error Write(uint64_t offset, const void* buffer, uint32_t n, uint32_t* done) override {
    *done = 0;
    if (h_ == INVALID_HANDLE_VALUE) return Error::kIo;
    if (!can_write_) return Error::kAccessDenied;
    if (n == 0) return Error::kNone;
    const auto* p = static_cast<const char*>(buffer);
    while (*done < n) {
      OVERLAPPED o = At(offset + *done);
      DWORD put = 0;
      if (!WriteFile(h_, p + *done, n - *done, &put, &o)) {
        Error e = LastError();
        *done = 0;
        return e;
      }
      if (put == 0) return Error::kIo;
      *done += put;
    }
    return Error::kNone;
  }

  Error Size(uint64_t* size) override {
    LARGE_INTEGER s;
    if (h_ == INVALID_HANDLE_VALUE || !GetFileSizeEx(h_, &s)) return Error::kIo;
    *size = static_cast<uint64_t>(s.QuadPart);
    return Error::kNone;
  }

  Error SetSize(uint64_t length) override {
    if (h_ == INVALID_HANDLE_VALUE) return Error::kIo;
    if (!can_write_) return Error::kAccessDenied;
    FILE_END_OF_FILE_INFO eof = {};
    eof.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
    if (!SetFileInformationByHandle(h_, FileEndOfFileInfo, &eof, sizeof eof)) return LastError();
    return Error::kNone;
  }

  Error Lock(uint64_t offset, uint64_t length) override {
    if (h_ == INVALID_HANDLE_VALUE) return Error::kIo;
    if (length == 0) return Error::kNone;
    OVERLAPPED o = At(offset);
    if (!LockFileEx(h_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                    static_cast<DWORD>(length), static_cast<DWORD>(length >> 32), &o)) {
      DWORD code = GetLastError();
      return code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING ? Error::kLocked
                                                                      : ErrorFromCode(code);
    }
    return Error::kNone;
  }

  Error Unlock(uint64_t offset, uint64_t length) override {
    if (h_ == INVALID_HANDLE_VALUE) return Error::kIo;
    OVERLAPPED o = At(offset);
    if (length == 0 ||
        !UnlockFileEx(h_, 0, static_cast<DWORD>(length), static_cast<DWORD>(length >> 32), &o)) {
      return Error::kNotLocked;
    }
    return Error::kNone;
  }

  Error Flush() override {
    if (h_ == INVALID_HANDLE_VALUE) return Error::kIo;
    // A handle without write access has nothing of its own to flush.
    if (!can_write_) return Error::kNone;
    return FlushFileBuffers(h_) ? Error::kNone : LastError();
  }

  Error Close() override {
    if (h_ == INVALID_HANDLE_VALUE) return Error::kIo;
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return CloseHandle(h) ? Error::kNone : Error::kIo;
  }

 private:
  HANDLE h_;
  bool can_write_;
};

// ---- Sockets ----------------------------------------------------------------

// Winsock is started once for the process and never stopped: sockets may
// live until the process ends.
bool StartWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

Error SocketError(int err) {
  switch (err) {
    case WSAEMFILE:
    case WSAENOBUFS:
    case WSAEAFNOSUPPORT:
    case WSAEPROTONOSUPPORT:
    case WSANOTINITIALISED:
      return Error::kNoSocket;
    case WSAECONNREFUSED:
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
    case WSAETIMEDOUT:
    case WSAEADDRNOTAVAIL:
      return Error::kConnectFailed;
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENOTCONN:
    case WSAESHUTDOWN:
    case WSAENETRESET:
      return Error::kConnectionClosed;
    case WSAEWOULDBLOCK:
      return Error::kTimedOut;
    default:
      return Error::kIo;
  }
}

class WinSocket final : public Socket {
 public:
  explicit WinSocket(SOCKET s) : s_(s) {}
  ~WinSocket() override { Close(); }

  Error Connect(uint32_t ipv4, uint16_t port) override {
    if (s_ == INVALID_SOCKET) return Error::kIo;
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(ipv4);
    if (connect(s_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return Error::kNone;
    return Error::kConnectFailed;
  }

  // Windows raises no signal on a send to a closed peer.
  Error Send(const void* data, uint32_t n, uint32_t* sent) override {
    *sent = 0;
    if (s_ == INVALID_SOCKET) return Error::kIo;
    int put = send(s_, static_cast<const char*>(data), static_cast<int>(n), 0);
    if (put == SOCKET_ERROR) return SocketError(WSAGetLastError());
    *sent = static_cast<uint32_t>(put);
    return Error::kNone;
  }

  Error WaitReadable(int32_t timeoutMs) override {
    if (s_ == INVALID_SOCKET) return Error::kIo;
    WSAPOLLFD p = {};
    p.fd = s_;
    p.events = POLLRDNORM;
    int ready = WSAPoll(&p, 1, timeoutMs);
    if (ready > 0) return Error::kNone;
    if (ready == 0) return Error::kTimedOut;
    return SocketError(WSAGetLastError());
  }

  Error Receive(void* buffer, uint32_t n, uint32_t* got) override {
    *got = 0;
    if (s_ == INVALID_SOCKET) return Error::kIo;
    int r = recv(s_, static_cast<char*>(buffer), static_cast<int>(n), 0);
    if (r > 0) {
      *got = static_cast<uint32_t>(r);
      return Error::kNone;
    }
    if (r == 0) return n == 0 ? Error::kNone : Error::kConnectionClosed;
    return SocketError(WSAGetLastError());
  }

  void Close() override {
    if (s_ != INVALID_SOCKET) closesocket(s_);
    s_ = INVALID_SOCKET;
  }

 private:
  SOCKET s_;
};

// ---- The registry -----------------------------------------------------------

HKEY Root(Hive hive) { return hive == Hive::kLocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

// Opens key for reading; an empty name or one with an empty part (a
// doubled, leading or trailing '\') names no key, as in the .reg reader.
HKEY OpenKey(Hive hive, const std::string& key) {
  if (!key.empty() && (key.front() == '\\' || key.back() == '\\' ||
                       key.find("\\\\") != std::string::npos)) {
    return nullptr;
  }
  HKEY h = nullptr;
  if (RegOpenKeyExW(Root(hive), Wide(key).c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) {
    return nullptr;
  }
  return h;
}

// ---- Names below a root -----------------------------------------------------

// The name with its links resolved, or "" when it leads nowhere.
std::wstring FinalName(const std::wstring& name) {
  HANDLE h = CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::wstring();
  wchar_t buffer[32768];
  DWORD n = GetFinalPathNameByHandleW(h, buffer, 32768, FILE_NAME_NORMALIZED);
  CloseHandle(h);
  if (n == 0 || n >= 32768) return std::wstring();
  return std::wstring(buffer, n);
}

bool SameFolderOrBelow(const std::wstring& root, const std::wstring& path) {
  std::wstring r = root;
  while (!r.empty() && r.back() == L'\\') r.pop_back();
  if (path.size() < r.size()) return false;
  if (CompareStringOrdinal(r.c_str(), static_cast<int>(r.size()), path.c_str(),
                           static_cast<int>(r.size()), TRUE) != CSTR_EQUAL) {
    return false;
  }
  return path.size() == r.size() || path[r.size()] == L'\\';
}

class WinEnv final : public Env {
 public:
  Error OpenFile(const std::string& name, uint32_t access, uint32_t share,
                 Disposition disposition, std::unique_ptr<File>* file) override {
    file->reset();
    const bool write = (access & kAccessWrite) != 0;
    DWORD desired = GENERIC_READ | (write ? GENERIC_WRITE : 0);
    DWORD shareMode = ((share & kShareRead) ? FILE_SHARE_READ : 0) |
                      ((share & kShareWrite) ? FILE_SHARE_WRITE : 0);
    DWORD how = disposition == Disposition::kCreateAlways ? CREATE_ALWAYS : OPEN_EXISTING;
    HANDLE h = CreateFileW(OsName(name).c_str(), desired, shareMode, nullptr, how,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return LastError();
    if (GetFileType(h) != FILE_TYPE_DISK) {  // a device or pipe is no data file
      CloseHandle(h);
      return Error::kAccessDenied;
    }
    *file = std::make_unique<WinFile>(h, write);
    return Error::kNone;
  }

  // Walks from the root down; every part that is a link (a symbolic link or
  // a junction) must resolve to a place below the root.
  Error CheckBeneath(const std::string& root, const std::string& name) override {
    std::wstring r = OsName(root);
    std::wstring p = OsName(name);
    if (!SameFolderOrBelow(r, p)) return Error::kAccessDenied;
    std::wstring finalRoot = FinalName(r);
    if (finalRoot.empty()) return Error::kAccessDenied;
    std::wstring path = r;
    while (!path.empty() && path.back() == L'\\') path.pop_back();
    size_t i = std::min(p.size(), path.size());
    while (i < p.size()) {
      size_t slash = p.find(L'\\', i);
      if (slash == std::wstring::npos) slash = p.size();
      std::wstring part = p.substr(i, slash - i);
      i = slash + 1;
      if (part.empty() || part == L".") continue;
      if (part == L"..") return Error::kAccessDenied;
      path += L'\\';
      path += part;
      DWORD attributes = GetFileAttributesW(path.c_str());
      if (attributes == INVALID_FILE_ATTRIBUTES) {
        // Nothing below a missing name exists; any other failure of the
        // check refuses the name.
        const DWORD code = GetLastError();
        return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? Error::kNone
                                                                            : Error::kAccessDenied;
      }
      if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) continue;
      std::wstring target = FinalName(path);
      if (target.empty() || !SameFolderOrBelow(finalRoot, target)) return Error::kAccessDenied;
    }
    return Error::kNone;
  }

  Error DeleteFile(const std::string& name) override {
    return DeleteFileW(OsName(name).c_str()) ? Error::kNone : LastError();
  }

  // Like the engine expects of every system: never replaces a target.
  Error RenameFile(const std::string& from, const std::string& to) override {
    return MoveFileExW(OsName(from).c_str(), OsName(to).c_str(), 0) ? Error::kNone
                                                                     : LastError();
  }

  Error GetFileInfo(const std::string& name, FileInfo* info) override {
    WIN32_FILE_ATTRIBUTE_DATA d;
    if (!GetFileAttributesExW(OsName(name).c_str(), GetFileExInfoStandard, &d)) {
      return LastError();
    }
    *info = InfoFromData(d);
    return Error::kNone;
  }

  // A folder's entries are in the file system's journal once the call that
  // made them returns; flushing the folder's handle needs rights a normal
  // user lacks. Only check that the folder is there.
  Error SyncFolder(const std::string& name) override {
    std::wstring w = OsName(name.empty() ? std::string(".") : name);
    DWORD attributes = GetFileAttributesW(w.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return LastError();
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? Error::kNone : Error::kPathNotFound;
  }

  Error FindFiles(const std::string& pattern, std::unique_ptr<DirSearch>* search) override {
    search->reset();
    std::wstring p = OsName(pattern);
    size_t slash = p.rfind(L'\\');
    std::wstring folder = slash == std::wstring::npos ? L"." : p.substr(0, slash);
    if (folder.empty()) folder = L"\\";  // the drive's root
    std::string mask = Narrow(slash == std::wstring::npos ? p.c_str() : p.c_str() + slash + 1);
    std::wstring all = folder + (folder.back() == L'\\' ? L"*" : L"\\*");
    WIN32_FIND_DATAW d;
    HANDLE h = FindFirstFileW(all.c_str(), &d);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD code = GetLastError();
      return code == ERROR_FILE_NOT_FOUND || code == ERROR_NO_MORE_FILES ? Error::kNotFound
                                                                         : Error::kPathNotFound;
    }
    std::vector<DirEntry> entries;
    do {
      std::string n = Narrow(d.cFileName);
      if (n == "." || n == ".." || !WildcardMatches(mask.c_str(), n.c_str())) continue;
      WIN32_FILE_ATTRIBUTE_DATA a = {};
      a.dwFileAttributes = d.dwFileAttributes;
      a.ftCreationTime = d.ftCreationTime;
      a.ftLastAccessTime = d.ftLastAccessTime;
      a.ftLastWriteTime = d.ftLastWriteTime;
      a.nFileSizeHigh = d.nFileSizeHigh;
      a.nFileSizeLow = d.nFileSizeLow;
      entries.push_back({n, InfoFromData(a)});
    } while (FindNextFileW(h, &d));
    FindClose(h);
    if (entries.empty()) return Error::kNotFound;
    *search = std::make_unique<SortedDirSearch>(std::move(entries));
    return Error::kNone;
  }

  std::string TempFolder() override {
    wchar_t buffer[MAX_PATH + 2];
    DWORD n = GetTempPathW(MAX_PATH + 2, buffer);
    std::string folder = n > 0 && n <= MAX_PATH + 1 ? Narrow(buffer, static_cast<int>(n)) : ".\\";
    if (folder.back() != '\\' && folder.back() != '/') folder += '\\';
    return folder;
  }

  Error ResolveHost(const std::string& host, uint32_t* ipv4) override {
    if (!StartWinsock() || host.empty()) return Error::kHostNotFound;
    in_addr addr;
    if (inet_pton(AF_INET, host.c_str(), &addr) == 1) {
      *ipv4 = ntohl(addr.s_addr);
      return Error::kNone;
    }
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
      return Error::kHostNotFound;
    }
    *ipv4 = ntohl(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(found);
    return Error::kNone;
  }

  Error OpenSocket(std::unique_ptr<Socket>* socket) override {
    socket->reset();
    if (!StartWinsock()) return Error::kNoSocket;
    // Not inherited by child processes, like SOCK_CLOEXEC.
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return Error::kNoSocket;
    *socket = std::make_unique<WinSocket>(s);
    return Error::kNone;
  }

  bool ReadRegistryValue(Hive hive, const std::string& key, const std::string& value,
                         std::string* data) override {
    HKEY h = OpenKey(hive, key);
    if (h == nullptr) return false;
    std::wstring name = Wide(value);
    DWORD type = 0, bytes = 0;
    bool ok = false;
    if (RegQueryValueExW(h, name.c_str(), nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
      std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
      DWORD got = static_cast<DWORD>(text.size() * sizeof(wchar_t));
      if (RegQueryValueExW(h, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(text.data()),
                           &got) == ERROR_SUCCESS) {
        text.resize(got / sizeof(wchar_t));
        while (!text.empty() && text.back() == L'\0') text.pop_back();
        *data = Narrow(text.c_str(), static_cast<int>(text.size()));
        ok = true;
      }
    }
    RegCloseKey(h);
    return ok;
  }

  bool RegistryKeyExists(Hive hive, const std::string& key) override {
    HKEY h = OpenKey(hive, key);
    if (h == nullptr) return false;
    RegCloseKey(h);
    return true;
  }

  // The system keeps subkeys in name order, not in the order they were
  // written; that is the order given here.
  std::vector<std::string> RegistrySubkeys(Hive hive, const std::string& key) override {
    std::vector<std::string> names;
    HKEY h = OpenKey(hive, key);
    if (h == nullptr) return names;
    for (DWORD i = 0;; ++i) {
      wchar_t name[256];  // the longest key name the registry allows, with its NUL
      DWORD n = 256;
      LONG r = RegEnumKeyExW(h, i, name, &n, nullptr, nullptr, nullptr, nullptr);
      if (r != ERROR_SUCCESS) break;
      names.push_back(Narrow(name, static_cast<int>(n)));
    }
    RegCloseKey(h);
    return names;
  }

  uint64_t NowFileTime() override {
    FILETIME t;
    GetSystemTimePreciseAsFileTime(&t);
    return FromFileTime(t);
  }

  void SleepMs(uint32_t milliseconds) override { Sleep(milliseconds); }

  void Beep() override { MessageBeep(MB_OK); }
};

// Windows has no open beneath a handle: each call is checked just before it
// runs (CheckBeneath). Someone with write access to the served folder could
// still swap a folder for a link in between, so keep it writable only by
// the server's account.
class CheckedBeneathEnv final : public EnvWrapper {
 public:
  CheckedBeneathEnv(Env* base, std::string root) : EnvWrapper(base), root_(std::move(root)) {}

  Error OpenFile(const std::string& name, uint32_t access, uint32_t share,
                 Disposition disposition, std::unique_ptr<File>* file) override {
    file->reset();
    if (!Beneath(name)) return Error::kAccessDenied;
    return EnvWrapper::OpenFile(name, access, share, disposition, file);
  }
  Error DeleteFile(const std::string& name) override {
    return Beneath(name) ? EnvWrapper::DeleteFile(name) : Error::kAccessDenied;
  }
  Error RenameFile(const std::string& from, const std::string& to) override {
    return Beneath(from) && Beneath(to) ? EnvWrapper::RenameFile(from, to) : Error::kAccessDenied;
  }
  Error GetFileInfo(const std::string& name, FileInfo* info) override {
    return Beneath(name) ? EnvWrapper::GetFileInfo(name, info) : Error::kAccessDenied;
  }
  Error SyncFolder(const std::string& name) override {
    return Beneath(name) ? EnvWrapper::SyncFolder(name) : Error::kAccessDenied;
  }
  Error FindFiles(const std::string& pattern, std::unique_ptr<DirSearch>* search) override {
    search->reset();
    const size_t cut = pattern.find_last_of("/\\");
    const std::string folder = cut == std::string::npos ? std::string() : pattern.substr(0, cut);
    return Beneath(folder) ? EnvWrapper::FindFiles(pattern, search) : Error::kAccessDenied;
  }

 private:
  bool Beneath(const std::string& name) {
    return EnvWrapper::CheckBeneath(root_, name) == Error::kNone;
  }

  const std::string root_;
};

}  // namespace

Env* Env::Default() {
  static WinEnv* env = new WinEnv;  // lives for the whole process
  return env;
}

std::unique_ptr<Env> NewBeneathEnv(Env* base, const std::string& root) {
  return std::make_unique<CheckedBeneathEnv>(base, root);
}

// Large pages on Windows need a privilege that normal users lack; the
// system's default is the only choice.
void AdviseHugePages(void*, size_t) {}

}  // namespace zt::platform
