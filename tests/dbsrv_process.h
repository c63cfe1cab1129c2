// A real dbsrv for end-to-end tests: a child process serving a folder on a
// free loopback port, found from its first line "listening on PORT"; and
// DbsrvFixture, the fixture of every test that talks to one server over a
// fresh folder. Tests of how the client meets a server that misbehaves use
// the scripted stand-in of remote_fake_server.h instead.
//
// Ownership: the object owns the child and ends it on destruction; the
// fixture owns its folder and its server, and ends the server first.
// Thread safety: used by the test's thread.
#pragma once

#include <gtest/gtest.h>
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "test_util.h"

namespace zt::test {

#ifdef _WIN32
// Windows has no signals: every Stop ends the server at once, as SIGKILL does.
#ifndef SIGTERM
#define SIGTERM 15
#endif
#ifndef SIGKILL
#define SIGKILL 9
#endif
#endif

// How the child is started, besides its arguments.
struct DbsrvOptions {
  int descriptorLimit = 0;  // RLIMIT_NOFILE, soft and hard (POSIX); 0 leaves it
  std::string logFile;      // where stderr goes (POSIX); empty: the test's stderr
};

class DbsrvProcess {
 public:
  explicit DbsrvProcess(const std::string& root, const std::vector<std::string>& extra = {},
                        const DbsrvOptions& options = {})
      : options_(options) {
    std::vector<std::string> args = {ZT_DBSRV_PATH, "--root", root, "--port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    Start(args);
  }
  ~DbsrvProcess() { Stop(SIGTERM); }
  DbsrvProcess(const DbsrvProcess&) = delete;
  DbsrvProcess& operator=(const DbsrvProcess&) = delete;

  int port() const { return port_; }
  // Why port() is 0: what the server printed instead of its port, and how
  // it ended; for the assertion that checks the start.
  std::string StartFailure() {
    return "dbsrv did not start: its first line was \"" + firstLine_ + "\", " + HowItEnded();
  }
  std::string Address(const std::string& path) const {
    return "ztdb://127.0.0.1:" + std::to_string(port_) + "/" + path;
  }

#ifdef _WIN32
  int Stop(int signal) {
    if (process_ == nullptr) return -1;
    TerminateProcess(process_, 128 + static_cast<UINT>(signal));
    WaitForSingleObject(process_, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    CloseHandle(process_);
    process_ = nullptr;
    return static_cast<int>(code);
  }

 private:
  void Start(const std::vector<std::string>& args) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
      startError_ = GetLastError();
      return;
    }
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    std::string line;
    for (const std::string& a : args) line += "\"" + a + "\" ";
    STARTUPINFOA start = {};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    start.hStdOutput = writeEnd;
    start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info = {};
    if (CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start,
                       &info)) {
      CloseHandle(info.hThread);
      process_ = info.hProcess;
    } else {
      startError_ = GetLastError();
    }
    CloseHandle(writeEnd);
    if (process_ != nullptr) port_ = ReadPort(readEnd);
    CloseHandle(readEnd);
  }

  // The first line ends when the server writes it or when the pipe does. A
  // read of nothing that still succeeds is a zero-length write at the other
  // end, not its end.
  static bool ReadByte(HANDLE h, char* c) {
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(h, c, 1, &got, nullptr)) return false;
      if (got == 1) return true;
    }
  }

  std::string HowItEnded() {
    if (process_ == nullptr) return "it could not be started (error " + std::to_string(startError_) + ")";
    DWORD code = 0;
    if (WaitForSingleObject(process_, 2000) != WAIT_OBJECT_0) return "it is still running";
    GetExitCodeProcess(process_, &code);
    return "it exited with " + std::to_string(code);
  }

  HANDLE process_ = nullptr;
  DWORD startError_ = 0;
#else
  // Ends the server; SIGKILL drops every connection at once.
  int Stop(int signal) {
    if (pid_ <= 0) return -1;
    kill(pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  void Start(std::vector<std::string> args) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      if (options_.descriptorLimit > 0) {
        const rlimit r = {static_cast<rlim_t>(options_.descriptorLimit),
                          static_cast<rlim_t>(options_.descriptorLimit)};
        setrlimit(RLIMIT_NOFILE, &r);
      }
      if (!options_.logFile.empty()) {
        const int log = open(options_.logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (log >= 0) dup2(log, 2);
      }
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    port_ = ReadPort(out[0]);
    close(out[0]);
  }

  // The first line must come within 20 s.
  static bool ReadByte(int fd, char* c) {
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 20000) > 0 && read(fd, c, 1) == 1;
  }

  std::string HowItEnded() {
    if (pid_ <= 0) return "it could not be started";
    int status = 0;
    for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(10000);
    if (kill(pid_, 0) == 0 && waitpid(pid_, &status, WNOHANG) == 0) return "it is still running";
    pid_ = -1;
    if (WIFSIGNALED(status)) return "it was ended by signal " + std::to_string(WTERMSIG(status));
    return "it exited with " + std::to_string(WEXITSTATUS(status));
  }

  pid_t pid_ = -1;

 public:
  pid_t pid() const { return pid_; }

 private:
#endif

  // The port of the line "listening on PORT"; 0 when it does not come.
  template <typename Handle>
  int ReadPort(Handle h) {
    std::string line;
    char c;
    while (line.find('\n') == std::string::npos && ReadByte(h, &c)) line += c;
    int port = 0;
    firstLine_ = line.substr(0, line.find('\n'));
    return std::sscanf(line.c_str(), "listening on %d", &port) == 1 ? port : 0;
  }

  DbsrvOptions options_;
  int port_ = 0;
  std::string firstLine_;
};

// A dbsrv serving root_, started afresh for each test.
class DbsrvFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<DbsrvProcess>(root_.path());
    ASSERT_NE(server_->port(), 0) << server_->StartFailure();
  }

  // The remote name of path below the served folder.
  std::string Address(const std::string& path) const { return server_->Address(path); }

  TempDir root_;
  std::unique_ptr<DbsrvProcess> server_;
};

}  // namespace zt::test
