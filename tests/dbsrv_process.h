// A real dbsrv for end-to-end tests: a child process serving a folder on a
// free loopback port, found from its first line "listening on PORT".
//
// Thread safety: used by the test's thread.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace zt::test {

class DbsrvProcess {
 public:
  explicit DbsrvProcess(const std::string& root, const std::vector<std::string>& extra = {}) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      std::vector<std::string> args = {ZT_DBSRV_PATH, "--root", root, "--port", "0"};
      args.insert(args.end(), extra.begin(), extra.end());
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
  ~DbsrvProcess() { Stop(SIGTERM); }
  DbsrvProcess(const DbsrvProcess&) = delete;
  DbsrvProcess& operator=(const DbsrvProcess&) = delete;

  int port() const { return port_; }
  std::string Address(const std::string& path) const {
    return "ztdb://127.0.0.1:" + std::to_string(port_) + "/" + path;
  }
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
  // The port of the line "listening on PORT"; 0 when it does not come.
  static int ReadPort(int fd) {
    std::string line;
    char c;
    pollfd p = {fd, POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&p, 1, 20000) > 0 &&
           read(fd, &c, 1) == 1) {
      line += c;
    }
    int port = 0;
    return std::sscanf(line.c_str(), "listening on %d", &port) == 1 ? port : 0;
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace zt::test
