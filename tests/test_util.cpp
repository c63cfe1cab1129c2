#include "test_util.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>

#include <random>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <cstdio>
#include <cstdlib>
#include <map>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace zt::test {

namespace fs = std::filesystem;

#ifdef _WIN32
TempDir::TempDir() {
  static std::mt19937_64 random{std::random_device{}()};
  std::error_code ec;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path p = fs::temp_directory_path() / ("zttest-" + std::to_string(random() % 1000000000));
    if (fs::create_directory(p, ec)) {
      path_ = p.string();
      return;
    }
  }
  throw std::runtime_error("create_directory");
}
#else
TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "zttest-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}
#endif

TempDir::~TempDir() {
  std::error_code ec;
  // Restore write permission so that read-only test files can be removed.
  for (auto& e : fs::recursive_directory_iterator(path_, ec)) {
    fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

std::string TempDir::File(const std::string& name) const {
  return path_ + "/" + name;
}

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

bool Exists(const std::string& path) { return fs::exists(path); }

// ---- A second process ---------------------------------------------------------
// The child's command line: EXE --zt-child BODY GO READY ARGS..., where GO
// and READY are its ends of two pipes (file descriptors or handles, as
// numbers; "-" for none). With GO alone it waits for GO to close and then
// runs the body; with READY it runs the body, writes its result to READY
// and holds until GO closes. A parent that dies closes GO too, so no child
// outlives it.

namespace {

constexpr char kChildFlag[] = "--zt-child";
constexpr char kNone[] = "-";

std::map<std::string, ChildBody>& Bodies() {
  static std::map<std::string, ChildBody> bodies;
  return bodies;
}

}  // namespace

ChildRegistration::ChildRegistration(const char* name, ChildBody body) {
  if (!Bodies().emplace(name, body).second) {
    std::fprintf(stderr, "two child bodies are named %s\n", name);
    std::abort();
  }
}

#ifdef _WIN32
struct ChildProcess {
  HANDLE process = nullptr;
  HANDLE go = nullptr;     // the parent's end, written to never, closed to go on
  HANDLE ready = nullptr;  // the parent's end, read once
};

namespace {

using Handle = HANDLE;
const HANDLE kNoHandle = nullptr;

std::wstring Wide(const std::string& s) {
  std::wstring w(s.size(), L'\0');
  w.resize(static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()),
                                                   w.data(), static_cast<int>(w.size()))));
  return w;
}

std::string Narrow(const wchar_t* w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n > 0 ? n : 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  s.resize(s.size() - 1);
  return s;
}

// One argument as CommandLineToArgvW reads it back: quoted, with the
// backslashes before a quote (and before the closing one) doubled.
std::wstring Quoted(const std::wstring& arg) {
  std::wstring q = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    q.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    q += c;
  }
  q.append(2 * backslashes, L'\\');
  return q + L'"';
}

std::string HandleArg(HANDLE h) {
  return h == nullptr ? kNone : std::to_string(reinterpret_cast<uintptr_t>(h));
}

HANDLE HandleOf(const std::string& arg) {
  return arg == kNone ? nullptr : reinterpret_cast<HANDLE>(std::stoull(arg));
}

void CloseEnd(HANDLE* h) {
  if (*h != nullptr) CloseHandle(*h);
  *h = nullptr;
}

// A pipe whose child end alone is inherited.
bool MakePipe(HANDLE* parentEnd, HANDLE* childEnd, bool childReads) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE read = nullptr, write = nullptr;
  if (!CreatePipe(&read, &write, &inherit, 0)) return false;
  *parentEnd = childReads ? write : read;
  *childEnd = childReads ? read : write;
  SetHandleInformation(*parentEnd, HANDLE_FLAG_INHERIT, 0);
  return true;
}

bool Spawn(ChildProcess* child, const std::vector<std::string>& args, HANDLE* goEnd,
           HANDLE* readyEnd) {
  std::wstring exe(32768, L'\0');
  exe.resize(GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size())));
  std::wstring line = Quoted(exe);
  for (const std::string& a : args) line += L" " + Quoted(Wide(a));
  STARTUPINFOW start = {};
  start.cb = sizeof start;
  PROCESS_INFORMATION info = {};
  // Only the pipe ends are inheritable: the engine opens its files and
  // sockets without inheritance.
  const bool started = CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                                      nullptr, nullptr, &start, &info);
  CloseEnd(goEnd);
  CloseEnd(readyEnd);
  if (!started) return false;
  CloseHandle(info.hThread);
  child->process = info.hProcess;
  return true;
}

bool ReadByte(HANDLE h, unsigned char* c) {
  DWORD got = 0;
  return ReadFile(h, c, 1, &got, nullptr) && got == 1;
}

bool WriteByte(HANDLE h, unsigned char c) {
  DWORD put = 0;
  return WriteFile(h, &c, 1, &put, nullptr) && put == 1;
}

// The exit code, or -1 for a crash (an NTSTATUS) or a child that never was.
int Wait(ChildProcess* child) {
  if (child->process == nullptr) return -1;
  WaitForSingleObject(child->process, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(child->process, &code);
  CloseEnd(&child->process);
  return code <= 255 ? static_cast<int>(code) : -1;
}

// The arguments as UTF-8 from the wide command line; main's are in the
// ANSI code page.
std::vector<std::string> CommandLine(int, char**) {
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> args;
  for (int i = 0; i < n; ++i) args.push_back(Narrow(wide[i]));
  LocalFree(wide);
  return args;
}

}  // namespace
#else
struct ChildProcess {
  pid_t pid = -1;
  int go = -1;
  int ready = -1;
};

namespace {

using Handle = int;
constexpr int kNoHandle = -1;

std::string HandleArg(int fd) { return fd < 0 ? kNone : std::to_string(fd); }
int HandleOf(const std::string& arg) { return arg == kNone ? -1 : std::stoi(arg); }

void CloseEnd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// Both ends close on exec; the child keeps its own end open across it.
bool MakePipe(int* parentEnd, int* childEnd, bool childReads) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  *parentEnd = ends[childReads ? 1 : 0];
  *childEnd = ends[childReads ? 0 : 1];
  return true;
}

bool Spawn(ChildProcess* child, const std::vector<std::string>& args, int* goEnd, int* readyEnd) {
  // Built before the fork: the child calls nothing that allocates.
  std::vector<std::string> copies = args;
  std::vector<char*> argv = {const_cast<char*>("/proc/self/exe")};
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  fflush(nullptr);
  child->pid = fork();
  if (child->pid == 0) {
    // Everything else the engine opened closes on exec, locks and all.
    if (*goEnd >= 0) fcntl(*goEnd, F_SETFD, 0);
    if (*readyEnd >= 0) fcntl(*readyEnd, F_SETFD, 0);
    execv("/proc/self/exe", argv.data());
    _exit(127);
  }
  CloseEnd(goEnd);
  CloseEnd(readyEnd);
  return child->pid > 0;
}

bool ReadByte(int fd, unsigned char* c) {
  ssize_t got;
  do {
    got = read(fd, c, 1);
  } while (got < 0 && errno == EINTR);
  return got == 1;
}

bool WriteByte(int fd, unsigned char c) { return write(fd, &c, 1) == 1; }

int Wait(ChildProcess* child) {
  if (child->pid <= 0) return -1;
  int status = 0;
  pid_t got;
  do {
    got = waitpid(child->pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  child->pid = -1;
  return got > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> CommandLine(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace
#endif

namespace {

// Starts body(args) in a child with the pipes asked for; the parent's ends
// are left in child. False when it could not start.
bool Start(ChildProcess* child, const std::string& body, const std::vector<std::string>& args,
           bool withGo, bool withReady) {
  Handle goEnd = kNoHandle, readyEnd = kNoHandle;
  if ((withGo && !MakePipe(&child->go, &goEnd, true)) ||
      (withReady && !MakePipe(&child->ready, &readyEnd, false))) {
    CloseEnd(&goEnd);
    CloseEnd(&readyEnd);
    return false;
  }
  std::vector<std::string> line = {kChildFlag, body, HandleArg(goEnd), HandleArg(readyEnd)};
  line.insert(line.end(), args.begin(), args.end());
  return Spawn(child, line, &goEnd, &readyEnd);
}

// Returns when the other end closes.
void WaitForClose(Handle h) {
  unsigned char c;
  while (ReadByte(h, &c)) {
  }
}

// Closes the parent's ends and waits for the child's exit code.
int Finish(ChildProcess* child) {
  CloseEnd(&child->go);
  CloseEnd(&child->ready);
  return Wait(child);
}

}  // namespace

std::optional<int> RunChildIfAsked(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) != kChildFlag) return std::nullopt;
  std::vector<std::string> line = CommandLine(argc, argv);
  if (line.size() < 5) return 125;
  auto found = Bodies().find(line[2]);
  if (found == Bodies().end()) {
    std::fprintf(stderr, "no child body is named %s\n", line[2].c_str());
    return 125;
  }
  const Handle go = HandleOf(line[3]);
  const Handle ready = HandleOf(line[4]);
  const std::vector<std::string> args(line.begin() + 5, line.end());
  if (ready == kNoHandle) {
    if (go != kNoHandle) WaitForClose(go);
    return found->second(args) & 0xff;
  }
  const auto result = static_cast<unsigned char>(found->second(args) & 0xff);
  if (!WriteByte(ready, result)) return 99;
  if (go != kNoHandle) WaitForClose(go);
  return 0;
}

int RunInChild(const std::string& body, const std::vector<std::string>& args) {
  ChildProcess child;
  if (!Start(&child, body, args, false, false)) return -1;
  return Finish(&child);
}

bool RunConcurrently(const std::string& body,
                     const std::vector<std::vector<std::string>>& argsOfEach) {
  std::vector<ChildProcess> children(argsOfEach.size());
  bool ok = true;
  for (size_t k = 0; k < children.size(); ++k) {
    ok = Start(&children[k], body, argsOfEach[k], true, false) && ok;
  }
  for (ChildProcess& child : children) CloseEnd(&child.go);  // all start now
  for (ChildProcess& child : children) ok = Finish(&child) == 0 && ok;
  return ok;
}

ChildHolder::ChildHolder(const std::string& body, const std::vector<std::string>& args)
    : child_(std::make_unique<ChildProcess>()) {
  if (!Start(child_.get(), body, args, true, true)) return;
  unsigned char result = 0;
  if (ReadByte(child_->ready, &result)) status_ = result;
}

void ChildHolder::Release() {
  if (child_) Finish(child_.get());
  child_.reset();
}

ChildHolder::~ChildHolder() { Release(); }

}  // namespace zt::test
